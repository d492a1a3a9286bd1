/*
 * Checks the tree rules with table cases. DropPlace decides from a TDropCase where a dragged item
 * lands, and EditedCaption builds the text shown for an item from its JSON members.
 */
#include "uTreeRules.h"

#include "uQJson.h"
#include "uRdpConst.h"

#include <gtest/gtest.h>

#include <memory>

TEST(TreeRules, DropPlaces) {
  struct Case {
    const char *what;
    TDropCase c;
    TDropPlace place;
  };
  // Each row gives the five TDropCase values in order. The description names the mix of root,
  // folder and server that leads to Inside, Before or Refused.
  const Case cases[] = {
      {"anything onto the root goes inside", {true, false, rtConnectionsRoot, false, rtFolder}, TDropPlace::Inside},
      {"a server onto a folder of the root", {false, true, rtFolder, false, rtServer}, TDropPlace::Inside},
      {"a server of the root onto a folder", {false, true, rtFolder, true, rtServer}, TDropPlace::Inside},
      {"a folder of the root onto a sibling folder", {false, true, rtFolder, true, rtFolder}, TDropPlace::Before},
      {"a nested folder onto a folder of the root", {false, true, rtFolder, false, rtFolder}, TDropPlace::Inside},
      {"a server onto a server of the root", {false, true, rtServer, false, rtServer}, TDropPlace::Refused},
      {"a server onto a server inside a folder", {false, false, rtServer, false, rtServer}, TDropPlace::Before},
      {"a folder onto a server inside a folder", {false, false, rtServer, true, rtFolder}, TDropPlace::Refused},
  };
  for (const Case &k : cases) EXPECT_EQ(DropPlace(k.c), k.place) << k.what;
}

TEST(TreeRules, EditedCaptions) {
  struct Case {
    const char *json;
    const char *caption;
  };
  // A server shows its title with the description in parentheses, or its address when the title is
  // empty. A folder shows its title, "x" and the count of its data children, or 0 with no data.
  // Type 1 shows the title alone.
  const Case cases[] = {
      {R"({"type":2,"title":"web1","server":"10.0.0.1","description":"front"})", "web1(front)"},
      {R"({"type":2,"title":"","server":"10.0.0.1"})", "10.0.0.1"},
      {R"({"type":3,"title":"机房","data":[{"type":2},{"type":2}]})", "机房x2"},
      {R"({"type":3,"title":"empty"})", "emptyx0"},
      {R"({"type":1,"title":"admin","description":"not shown"})", "admin"},
  };
  for (const Case &k : cases) {
    TQJson item;
    item.Parse(QString::fromUtf8(k.json));
    EXPECT_EQ(EditedCaption(item), QString::fromUtf8(k.caption)) << k.json;
  }
}
