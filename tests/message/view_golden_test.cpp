// Every fixture message gives exactly its golden MessageView, and each fixture states by hand
// what it is there to show, so that a golden rewritten from faulty output still fails here.
// scripts/update-goldens rewrites the golden files and prints the diff for review.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json.h"
#include "fixture_files.h"
#include "message/attachments.h"
#include "message/view.h"

namespace ovmail::message {
namespace {

using testing_support::kFixtures;
using testing_support::read_all;

// Only .eml files count, by their stem, so the .json goldens in the same directory are skipped;
// sorting makes the instance list and its order independent of the directory's iteration order.
std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) {
    if (entry.path().extension() == ".eml") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the fixture's raw bytes and runs them through build_message_view and then to_json, so the
// golden test and the hand-written facts both judge what the view builder gives for the same
// input.
ovmail::Json view_of(const std::string& fixture) {
  return to_json(build_message_view(read_all(kFixtures / (fixture + ".eml"))));
}

// Each instance receives one fixture stem as its parameter.
class ViewGolden : public testing::TestWithParam<std::string> {};

TEST_P(ViewGolden, MatchesGolden) {
  // Indented for review; the writer's key order is part of what is compared.
  const std::string actual = view_of(GetParam()).dump(2) + "\n";
  const std::filesystem::path golden = kFixtures / (GetParam() + ".json");
  // A fixture without a golden stops here rather than being compared against an empty read, so a
  // new .eml fails until its golden is written.
  ASSERT_TRUE(std::filesystem::exists(golden)) << "no golden file; run scripts/update-goldens";
  EXPECT_EQ(read_all(golden), actual);
}

// Each fixture stem becomes the test name, so a failure names its file; stems must therefore be
// valid gtest names, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, ViewGolden, testing::ValuesIn(fixture_names()),
                         [](const auto& info) { return info.param; });

// A single hand-written expectation: a JSON Pointer into one fixture's view and the value found
// there, checked apart from the golden file.
struct Fact {
  const char* fixture;
  const char* pointer;
  Json expected;
};

// The wrapper the view puts around a plain-text body, shared by several facts below; a change to
// its style has to be made here too, or all of those facts fail.
const std::string kTextDiv =
    "<div style=\"font-family:Segoe UI,system-ui,sans-serif;font-size:14px;line-height:1.55;"
    "white-space:pre-wrap;word-wrap:break-word\">";

// What each fixture shows, written by hand.
const std::vector<Fact>& facts() {
  // Built once on first call, so both tests that walk it share the same table; several fixtures
  // pin more than one pointer, and ViewFacts tests require at least one entry for each.
  static const std::vector<Fact> table = {
      {"alternative", "/subject", "Réunion de lundi"},
      {"alternative", "/fromName", "Alice Martin"},
      {"alternative", "/cc", "Dave <dave@example.com>"},
      {"attachment_defaults", "/attachments/0/name", "pièce jointe"},
      {"attachment_defaults", "/attachments/1/name", ""},
      {"attachment_defaults", "/attachments/1/mime", ""},
      {"cid_prefix_collision", "/html", "<p><img src=\"data:image/gif;base64,VEVOLVRFTg==\"></p>"},
      {"cid_prefix_collision", "/attachments/0/name", "un.gif"},
      // A desktop mailer's HTML version: two pages around a PDF, shown one after the other in one
      // page, the picture the second names drawn there once; the second keeps its index.
      {"desktop_html_pdf_html", "/html",
       "<html><head><style>p{margin:0}</style></head><body>\n<p>Bonjour, le contrat "
       ":</p>\n<p>Merci "
       "de le signer.<img src=\"data:image/png;base64,UElYNSE=\"></p><p>Paul</p>\n</body></html>"},
      {"desktop_html_pdf_html", "/attachments/0/name", "contrat.pdf"},
      {"desktop_html_pdf_html", "/attachments/1/inBody", true},
      {"group_addresses", "/fromName", "Équipe"},
      {"group_addresses", "/to", "Ann \"A\" Lee <ann@example.org>, ben@example.org"},
      {"group_addresses", "/cc", "Named One <one@example.org>, two@example.org"},
      {"html_document_only", "/html",
       "<!DOCTYPE html>\n<html><head><style>p{color:red}</style></head><BODY class=\"x\"><p "
       "onclick=\"x()\">Corps</p></BODY></html>\n"},
      {"inline_images_only", "/attachments", Json::array()},
      {"iso_2022_jp", "/subject", "日本語の件名"},
      {"iso_2022_jp", "/html", kTextDiv + "こんにちは、世界。\n</div>"},
      {"iso_2022_jp_windows_rows", "/subject", "①会議室②㈱山田商事"},
      {"iso_2022_jp_windows_rows", "/html",
       kTextDiv + "①会議室 \uFFFD Ⅲ\uFFFD期ｱﾟ¥‾\n\uFFFDend</div>"},
      {"iso_2022_jp_windows_rows", "/attachments/0/name", "ⅰ纊.pdf"},
      {"latin1_quoted_printable", "/subject", "Café crème"},
      {"latin1_quoted_printable", "/fromName", "François Pérez"},
      {"latin1_quoted_printable", "/html",
       kTextDiv + "Voilà le café crème à 2\u00a0€. Ligne coupée.\n</div>"},
      {"missing_headers", "/subject", "(sans objet)"},
      {"missing_headers", "/fromAddress", ""},
      {"missing_headers", "/date", 0},
      {"mixed_inline_image", "/attachments/0/name", "photo.jpg"},
      {"mixed_inline_image", "/attachments/1/mime", "text/plain"},
      // The text after the picture is read in the body, the picture where it stands; the text
      // keeps its index without being listed.
      {"mixed_inline_image", "/html",
       "<html><head></head><body>\n" + kTextDiv +
           "Voici la photo :</div>\n<div style=\"margin:8px 0\"><img "
           "src=\"data:image/jpeg;base64,MTIzNDU2\" alt=\"photo.jpg\"></div>\n" +
           kTextDiv + "Et la suite du texte.</div>\n</body></html>"},
      {"mixed_inline_image", "/attachments/1/inBody", true},
      {"nested_rfc822", "/attachments/0/mime", "message/rfc822"},
      {"nested_rfc822", "/attachments/0/size", 336},
      {"nested_rfc822_crlf", "/subject", "Fwd: CRLF"},
      {"nested_rfc822_crlf", "/attachments/0/mime", "message/rfc822"},
      {"nested_rfc822_crlf", "/attachments/0/size", 165},
      {"path_in_file_name", "/attachments/0/name", "../../.bashrc"},
      {"path_in_file_name", "/attachments/1/name", "..\\..\\Windows\\evil.exe"},
      {"related_cid_twice", "/attachments/0/name", "tarifs.pdf"},
      {"remote_images_css_background", "/remoteImages", true},
      {"remote_images_unquoted_and_relative", "/remoteImages", true},
      {"remote_images_upper_case", "/remoteImages", true},
      {"rfc2231_name", "/attachments/0/name", "été €.pdf"},
      {"rfc2231_name", "/attachments/1/name", "résume long.txt"},
      {"rfc2231_name", "/attachments/2/name", "élève.bin"},
      {"text_empty", "/html", kTextDiv + "</div>"},
      {"text_only_links_escaping", "/html",
       kTextDiv +
           "Voir <a href=\"https://example.org/a?b=1&amp;c=2.\">https://example.org/a?b=1&amp;c=2."
           "</a> ou HTTPS://CAPS.example.org\n&lt;https://in.brackets.example&gt; "
           "(http://in.parens.example) <a href=\"http://\">http://</a>\nSignes : &amp; &quot; "
           "&lt; &gt; ' fin\tonglet\nEspace\u00a0insécable:https://nbsp.example\n</div>"},
      {"windows1252_undeclared", "/subject", "Prix en € et “guillemets”"},
      {"windows1252_undeclared", "/html",
       kTextDiv + "Le prix : 5 €, café, “cité” et l'octet \xC2\x81 non assigné.\n</div>"},
  };
  return table;
}

// Each fact rebuilds its fixture's view from disk. A missing pointer ends the whole test at once,
// because at() would throw for it.
TEST(ViewFacts, EachFixtureShowsWhatItIsFor) {
  for (const Fact& fact : facts()) {
    const Json view = view_of(fact.fixture);
    const Json::json_pointer pointer(fact.pointer);
    ASSERT_TRUE(view.contains(pointer)) << fact.fixture << " " << fact.pointer;
    EXPECT_EQ(view.at(pointer), fact.expected) << fact.fixture << " " << fact.pointer;
  }
}

// Ties the table to the directory: an .eml added without a fact fails here, so no fixture is left
// checked by its golden alone.
TEST(ViewFacts, EveryFixtureHasAFact) {
  std::set<std::string> covered;
  for (const Fact& fact : facts()) covered.insert(fact.fixture);
  for (const std::string& name : fixture_names()) EXPECT_TRUE(covered.contains(name)) << name;
}

// The view keeps the sender's names; what reaches the disk is cleaned of every path part.
TEST(ViewFacts, NamesWithPathsGiveBareFileNames) {
  // Three attachments are expected, though the facts pin only the first two names; the third is
  // still checked below.
  const Json view = view_of("path_in_file_name");
  ASSERT_EQ(view["attachments"].size(), 3u);
  for (const Json& attachment : view["attachments"]) {
    // Whatever name the sender wrote must come out of attachment_file_name with no slash or
    // backslash, and not as empty, "." or "..", so it cannot leave the directory it is saved into.
    const std::string file = attachment_file_name(attachment["name"].get<std::string>());
    EXPECT_EQ(file.find_first_of("/\\"), std::string::npos) << file;
    EXPECT_NE(file, "..");
    EXPECT_NE(file, ".");
    EXPECT_FALSE(file.empty());
  }
}

}  // namespace
}  // namespace ovmail::message
