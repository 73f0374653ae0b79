#include "ui/dom.hpp"

#include <gtest/gtest.h>

namespace riruza::ui {
namespace {

using nlohmann::json;

Node form(bool with_message, std::string typed) {
  Node root = el("div", "page");
  if (with_message) root.add(el("p", "message").with_key("message").add_text("Saved"));
  root.add(el("input", "field").attr("value", typed).on("input", "typed"));
  root.add(el("ul").add(el("li").add_text("one")).add(el("li").add_text("two")));
  return root;
}

TEST(Dom, FirstRenderIsSentWhole) {
  json wire = to_wire(form(false, "ab"));
  EXPECT_EQ(wire, json::parse(R"({"t":"div","a":{"class":"page"},"c":[
      {"t":"input","a":{"class":"field","value":"ab"},"on":{"input":["typed",""]}},
      {"t":"ul","c":[{"t":"li","c":["one"]},{"t":"li","c":["two"]}]}]})"));
}

TEST(Dom, UnchangedSubtreesAreMarkedKept) {
  Node before = form(false, "a");
  json wire = to_wire(form(false, "ab"), &before);
  // The changed input is sent, the list is kept as the page has it.
  EXPECT_EQ(wire["c"][0]["a"]["value"], "ab");
  EXPECT_EQ(wire["c"][1], json::parse(R"({"t":"ul","=":1})"));
  EXPECT_EQ(to_wire(before, &before), json::parse(R"({"t":"div","=":1})"));
}

TEST(Dom, KeyedChildKeepsTheIdentityOfItsSiblings) {
  Node before = form(false, "a");
  json wire = to_wire(form(true, "a"), &before);
  // A keyed element that appears shifts the positions of the unkeyed ones after it, which are then
  // matched by tag and their new position: a new input, a new list.
  ASSERT_EQ(wire["c"].size(), 3u);
  EXPECT_EQ(wire["c"][0]["k"], "message");
  EXPECT_FALSE(wire["c"][1].contains("="));
  Node keyed_before = el("div").add(el("input").with_key("field").attr("value", "a"));
  Node keyed_after = el("div").add(el("p").with_key("message")).add(el("input").with_key("field").attr("value", "a"));
  json keyed = to_wire(keyed_after, &keyed_before);
  EXPECT_EQ(keyed["c"][1], json::parse(R"({"t":"input","k":"field","=":1})"));
}

// An element whose texts changed keeps the attributes and handlers of its counterpart unless they
// changed too; without a counterpart it gets them all.
TEST(Dom, AttributesAndHandlersEqualToTheCounterpartAreMarkedKept) {
  auto row = [](std::string cls, std::string arg, std::string text) {
    return el("div").add(el("p", cls).with_key("r").on("click", "open", arg).add_text(text));
  };
  struct Case {
    Node after;
    json expected;
  };
  Node before = row("a", "1", "one");
  Case cases[] = {
      {row("a", "1", "two"), json::parse(R"({"t":"p","k":"r","a=":1,"on=":1,"c":["two"]})")},
      {row("b", "1", "two"), json::parse(R"({"t":"p","k":"r","a":{"class":"b"},"on=":1,"c":["two"]})")},
      {row("a", "2", "two"), json::parse(R"({"t":"p","k":"r","a=":1,"on":{"click":["open","2"]},"c":["two"]})")},
  };
  for (const auto& c : cases) EXPECT_EQ(to_wire(c.after, &before)["c"][0], c.expected);
  Node other = el("div").add(el("b", "a").with_key("r").on("click", "open", "1").add_text("two"));
  EXPECT_EQ(to_wire(other, &before)["c"][0],
            json::parse(R"({"t":"b","k":"r","a":{"class":"a"},"on":{"click":["open","1"]},"c":["two"]})"));
}

TEST(Dom, ElementOfAnotherTagIsNeverKept) {
  Node before = el("div").add(el("span").with_key("x"));
  Node after = el("div").add(el("b").with_key("x"));
  EXPECT_EQ(to_wire(after, &before)["c"][0], json::parse(R"({"t":"b","k":"x"})"));
}

TEST(Dom, TextContentAndAttributes) {
  Node n =
      el("p").attr("title", "t").flag("disabled", true).flag("checked", false).add_text("a").add(el("b").add_text("b"));
  EXPECT_EQ(n.text_content(), "ab");
  ASSERT_NE(n.attribute("disabled"), nullptr);
  EXPECT_EQ(*n.attribute("disabled"), "");
  EXPECT_EQ(n.attribute("checked"), nullptr);
  EXPECT_EQ(identity(n, 3), "p:3");
  EXPECT_EQ(identity(txt("x"), 2), "#2");
  EXPECT_EQ(identity(el("p").with_key("k"), 2), "k:k");
}

}  // namespace
}  // namespace riruza::ui
