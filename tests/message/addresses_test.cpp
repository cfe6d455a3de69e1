/*
 * Checks how mailboxes become display text, sendable recipient texts, and how the user's own
 * address is filtered out. The display forms drop whichever half is empty; the recipient forms
 * quote the name, drop its inner quotes and skip entries without an address. remove_self matches
 * by substring of the lower-cased text.
 */
#include "message/addresses.h"

#include <gtest/gtest.h>

namespace ovmail::message {
namespace {

TEST(FormatAddress, Lists) {
  EXPECT_EQ(format_address({"Ann", "ann@x"}), "Ann <ann@x>");
  EXPECT_EQ(format_address({"Ann", ""}), "Ann");
  EXPECT_EQ(format_address({"", "ann@x"}), "ann@x");
  EXPECT_EQ(format_address_list({{"Ann", "ann@x"}, {"", "bob@x"}}), "Ann <ann@x>, bob@x");
  // An empty mailbox still takes its place.
  EXPECT_EQ(format_address_list({{"", ""}, {"", "bob@x"}}), ", bob@x");
  EXPECT_EQ(format_address_list({}), "");
}

TEST(FormatRecipient, Cases) {
  EXPECT_EQ(format_recipient("Ann", "ann@x"), "\"Ann\" <ann@x>");
  // A name of spaces only counts as no name.
  EXPECT_EQ(format_recipient("   ", "ann@x"), "ann@x");
  // Inner quotes go but the trailing space stays inside the new quotes.
  EXPECT_EQ(format_recipient("The \"Boss\" ", "b@x"), "\"The Boss \" <b@x>");
  EXPECT_EQ(format_recipient("Ann", ""), std::nullopt);
  EXPECT_EQ(recipient_list({{"Ann", "ann@x"}, {"No address", ""}, {"", "bob@x"}}),
            (std::vector<std::string>{"\"Ann\" <ann@x>", "bob@x"}));
}

TEST(RemoveSelf, SubstringOfLowerCasedText) {
  const std::vector<std::string> list = {"\"Moi\" <ME@Example.org>", "other@example.org",
                                         "\"me@example.org via list\" <list@x>", "\"ÉMILE\" <e@x>"};
  EXPECT_EQ(remove_self(list, "me@example.org"),
            (std::vector<std::string>{"other@example.org", "\"ÉMILE\" <e@x>"}));
  // "ÉMILE" is lowered too, so "émile" drops only the last entry.
  EXPECT_EQ(remove_self(list, "émile"), (std::vector<std::string>(list.begin(), list.end() - 1)));
  // An empty text is a substring of every entry, so all go.
  EXPECT_TRUE(remove_self(list, "").empty());
}

}  // namespace
}  // namespace ovmail::message
