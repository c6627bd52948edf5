// pulverize helper
var groupNames = ["Twinkly", "Hot", "Worthless", "Sleaze"];
var worthless = $.extend({
  1234:1, 55:10,
  77:0, 88:1
});
var groupList = $.extend({
  100:[0,5], 101:[2],
  102:[1,1], 103:[7],
  104:[0]
});
var later = { 999:1 });
