// ==UserScript==
var notThis = { 1:["x","y"], };
var advOptions = { 2:["On the line","a","b"],
  3:["Title only"],
  4:["Spoiled","take it","leave \"it\""],
  5:["One","x"], 6:["Two","y"],
  7:[],
  8:['single','quoted'],
  9:["Not after"]
};
  10:["After","end"],
