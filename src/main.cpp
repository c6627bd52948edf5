// The trevalo program: the local web proxy for the game. It takes no
// arguments; its settings come from the environment.
#include "proxy/startup.h"

int main() { trevalo::programMain(); }
