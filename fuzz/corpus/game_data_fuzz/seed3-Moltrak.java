public class Moltrak {
  private static final Object[][] ENCOUNTERS = {
    { "All The Rave", SEMIRARE },
    {"Bad Reception Down Here",SEMIRARE},
    { "Not rare", COMMON },
    { "First", SEMIRARE }, { "Second", SEMIRARE },
    {  "Clubbed", SEMIRARE  }
    // SEMIRARE encounters end here
  };
}
