#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "mime/charset.h"
#include "mime/html_text.h"
#include "mime/unicode.h"

namespace ovmail::mime {
namespace {

TEST(Charset, ToUtf8) {
  const struct {
    const char* label;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"utf-8", "caf\xc3\xa9", "café"},
      {"UTF-8", "bad \xff end", "bad \xef\xbf\xbd end"},
      {"", "caf\xc3\xa9", "café"},
      {"", "caf\xe9 \x80", "café €"},
      // The five bytes Windows-1252 leaves unassigned still come through, as C1 controls.
      {"", "\x81\x8d\x8f\x90\x9d", "\xc2\x81\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d"},
      {"us-ascii", "caf\xe9", "café"},
      {" ISO-8859-1 ", "\xe9\x80\xa0", "é€\xc2\xa0"},
      {"windows-1252", "\x93q\x94", "“q”"},
      {"iso-8859-15", "\xa4", "€"},
      {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
      {"iso-2022-jp", "\x1b$BF|K\\\x1b(B", "日本"},
      {"shift_jis", "\x93\xfa\xff", "日\xef\xbf\xbd"},
      {"x-no-such-charset", "caf\xe9", "café"},
      {"x-no-such-charset", "caf\xc3\xa9", "café"},
      {"utf-16le", std::string("h\0i\0", 4), "hi"},
      {"utf-16le", std::string("h\0i", 3), "h\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8(c.bytes, c.label), c.text) << "[" << c.label << "] " << c.bytes;
  }
}

// The charset a page names, found where browsers look for it before they read the page.
TEST(Charset, NamedByTheHtmlPage) {
  const std::string far(1024, ' ');
  const struct {
    std::string page;
    const char* charset;
  } cases[] = {
      {"<html><head><meta charset=\"ISO-8859-2\"></head>", "iso-8859-2"},
      {"<META CHARSET=koi8-r>", "koi8-r"},
      {"<meta charset='windows-1251'/>", "windows-1251"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=KOI8-R\">", "koi8-r"},
      {"<meta content='text/html;charset = \"iso-8859-2\"' http-equiv=content-type>", "iso-8859-2"},
      // A content attribute counts only beside its http-equiv.
      {"<meta content=\"text/html; charset=koi8-r\">", ""},
      {"<meta http-equiv=refresh content=\"text/html; charset=koi8-r\">", ""},
      // The first meta that names a charset known decides; an unknown one is passed over.
      {"<meta charset=nonsense><meta charset=koi8-r>", "koi8-r"},
      // Nor is UTF-7, which browsers never read a page in.
      {"<meta charset=UTF-7><meta charset=koi8-r>", "koi8-r"},
      {"<meta http-equiv=content-type content='text/html; charset=utf7'>", ""},
      {"<meta charset=utf-7-imap>", ""},
      {"<meta charset=koi8-r><meta charset=iso-8859-2>", "koi8-r"},
      {"<meta charset=koi8-r charset=iso-8859-2>", "koi8-r"},
      // Labels read without iconv count as well.
      {"<meta charset=x-cp1252>", "x-cp1252"},
      {"<meta charset=latin-1>", "latin-1"},
      // Pages read as bytes are no UTF-16, whatever they say.
      {"<meta charset=utf-16le>", "utf-8"},
      {"<meta charset=UCS-2>", "utf-8"},
      {"<meta charset=unicodeFFFE>", "utf-8"},
      {"<meta http-equiv=content-type content='text/html; charset=csunicode'>", "utf-8"},
      // Markup that is no meta element: comments, attribute values, other tags, text.
      {"<!-- <meta charset=koi8-r> --><meta charset=iso-8859-2>", "iso-8859-2"},
      {"<!--><meta charset=koi8-r>", "koi8-r"},
      {"<div title=\"<meta charset=koi8-r>\"><meta charset=iso-8859-2>", "iso-8859-2"},
      {"<metal charset=koi8-r>", ""},
      {"<p>meta charset=koi8-r</p>", ""},
      {"<!DOCTYPE html><?xml version=\"1.0\"?></x><meta charset=koi8-r>", "koi8-r"},
      // The first 1024 bytes are looked at, and further on only while a head goes on; an
      // unended tag names nothing.
      {"<p>" + far + "<meta charset=koi8-r>", ""},
      {"<head><title>x</title></head>" + far + "<meta charset=koi8-r>", ""},
      {"<body>" + far.substr(0, 990) + "<meta charset=koi8-r>", "koi8-r"},
      {"<html><head><title>x</title><style>" + far + far + "</style><!-- " + far +
           " --><link rel=x><script>var s;</script><meta charset=koi8-r>",
       "koi8-r"},
      {far + "<meta charset=koi8-r>", "koi8-r"},
      {"<div/>" + far + "<meta charset=koi8-r>", ""},
      // A byte order mark names the encoding before any meta.
      {"\xEF\xBB\xBF<meta charset=iso-8859-2>", "utf-8"},
      {std::string("\xFF\xFE<\0p\0", 6) + "<meta charset=iso-8859-2>", "utf-16le"},
      {"\xFE\xFF<meta charset=iso-8859-2>", "utf-16be"},
      {"<meta charset=\"koi8-r", ""},
      {"<!-- <meta charset=koi8-r>", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_meta_charset(c.page), c.charset) << c.page;
}

TEST(Charset, LongTextThroughIconv) {
  std::string bytes;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    bytes += "\xf0\xd2\xc9\xd7\xc5\xd4 ";
    expected += "Привет ";
  }
  EXPECT_EQ(to_utf8(bytes, "koi8-r"), expected);
}

// A byte the Standard reads otherwise than iconv, in every other place of a long text: the text
// reads in as many runs, and the time it takes stays in proportion to its length.
TEST(Charset, LongTextOfManyBytesReadOtherwise) {
  std::string bytes;
  std::string expected;
  for (int i = 0; i < 500000; ++i) {
    bytes += "\xae\xc1";
    expected += "ўа";
  }
  EXPECT_EQ(to_utf8(bytes, "koi8-u"), expected);
}

TEST(HtmlToText, Converts) {
  const struct {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>One</p><p>Two</p>", "One\nTwo"},
      {"a<br>b<br/><br>c", "a\nb\n\nc"},
      {"<html><head><title>T</title><style>p{}</style></head><body>x</body></html>", "x"},
      {"<script>var a = '<p>';</script>shown", "shown"},
      {"a   b\n\n c", "a b c"},
      {"<pre>  keep\n  this</pre>after", "  keep\n  this\nafter"},
      {"&lt;tag&gt; &amp; &eacute;&#233;&#xE9; &nbsp;&bogus; &", "<tag> & ééé \xc2\xa0&bogus; &"},
      {"<!-- hidden -->seen", "seen"},
      {"<!DOCTYPE html>x", "x"},
      {"1 < 2 and 3 > 2", "1 < 2 and 3 > 2"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
      {"&#0;&#xD800;&#99999999;", "\xef\xbf\xbd\xef\xbf\xbd&#99999999;"},
      {"<p>unterminated", "unterminated"},
      {"text <b", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

// The plain-text alternative of a message we write: every block ends its line, an empty
// paragraph stays an empty line, text that keeps its line ends keeps its lines, and a quote's
// lines are marked.
TEST(HtmlToText, AlternativeKeepsTheLinesAsShown) {
  const struct {
    const char* what;
    const char* html;
    const char* text;
  } cases[] = {
      {"paragraphs", "<p>Un</p><p>Deux</p>", "Un\nDeux"},
      {"an empty paragraph between two", "<p>Un</p><p></p><p>Deux</p>", "Un\n\nDeux"},
      {"divs", "<div>Premiere ligne</div><div>Seconde ligne</div>",
       "Premiere ligne\nSeconde ligne"},
      {"a list", "<ul><li>point un</li><li>point deux</li></ul><ol><li><p>trois</p></li></ol>",
       "point un\npoint deux\ntrois"},
      {"headings and text around a block", "<h1>Titre</h1>avant<div>dedans</div>apres",
       "Titre\navant\ndedans\napres"},
      {"table rows", "<table><tr><td>a</td><td>b</td></tr><tr><th>c</th></tr></table>", "a b\nc"},
      {"pre keeps its lines, blanks and line ends",
       "<p>Code :</p><pre>  un\n\n    deux\r\ntrois\rquatre</pre>fin",
       "Code :\n  un\n\n    deux\ntrois\nquatre\nfin"},
      {"a reply's attribution and quote",
       "<p>Merci</p><div style=\"margin-top:16px\">Le 03/03/2025 à 09:05, Anne a "
       "écrit :</div><blockquote style=\"margin:0\"><p>Bonjour</p><p>A demain</p></blockquote>",
       "Merci\nLe 03/03/2025 à 09:05, Anne a écrit :\n> Bonjour\n> A demain"},
      {"a quote within a quote, and a line after both",
       "<blockquote>un<blockquote>deux<br>trois</blockquote>quatre</blockquote>cinq",
       "> un\n> > deux\n> > trois\n> quatre\ncinq"},
      {"pre within a quote", "<blockquote><pre>a\n  b</pre></blockquote>", "> a\n>   b"},
      {"a quote that never closes", "<blockquote>a</p>b", "> a\n> b"},
      {"a closing quote too many", "a</blockquote></blockquote>b", "a\nb"},
      {"a template's content is left out", "<template><p>x</p></template>y", "y"},
      // Text whose element keeps its line ends, by its tag or its style (the quote of a
      // plain-text mail): every line and every empty line stays, a quoted one marked.
      {"a pre's empty lines", "<pre>ligne 1\n\n\nligne 4</pre>", "ligne 1\n\n\nligne 4"},
      {"a quoted plain-text mail",
       "<p>Merci</p><div style=\"margin-top:16px\">Le 03/11/2025 à 09:05, Paul a écrit :</div>"
       "<blockquote style=\"margin:4px 0 0 0\"><div style=\"font-family:Segoe UI,system-ui,"
       "sans-serif;line-height:1.55;white-space:pre-wrap;word-wrap:break-word\">Bonjour,\n\n"
       "voici la facture de novembre.\n\n\nCordialement,\nPaul\n</div></blockquote>",
       "Merci\nLe 03/11/2025 à 09:05, Paul a écrit :\n> Bonjour,\n>\n> voici la facture de "
       "novembre.\n>\n>\n> Cordialement,\n> Paul"},
      {"a quote within a quote",
       "<blockquote><blockquote><pre>a\n\n b</pre></blockquote></blockquote>",
       "> > a\n> >\n> >  b"},
      {"pre-line collapses its spaces",
       "<p style=\"white-space: pre-line\">  un   deux \n\n trois</p>", "un deux\n\ntrois"},
      {"the style as browsers read it: any case, quotes or none, the last declaration",
       "<div STYLE='White-Space:normal; white-space : PRE !important'>a\n b</div>"
       "<span style=white-space:break-spaces>c\nd</span>",
       "a\n b\nc\nd"},
      {"other styles, and a pre told to collapse",
       "<div style=\"color:red\">a\n b</div>"
       "<pre style=\"white-space:nowrap\">c\n d</pre>",
       "a b\nc d"},
      {"an inner element that collapses again",
       "<div style=\"white-space:pre-wrap\">a\n<span style=\"white-space:normal\">b\n c</span>"
       "\nd</div>",
       "a\nb c\nd"},
      {"an inner element of the same name does not end it",
       "<div style=\"white-space:pre-wrap\">a<div>b</div>c\n\nd</div>e\nf", "a\nb\nc\n\nd\ne f"},
      {"an inner element left open ends with it",
       "<div style=\"white-space:pre\"><span style=\"white-space:normal\">a\n b</div>c\nd",
       "a b\nc d"},
      {"a left-out element keeps nothing of its style",
       "<template style=\"white-space:pre\">x</template>a\n b", "a b"},
      {"every kind of line end", "<div style=\"white-space:pre-wrap\">a\r\n\r\nb\rc</div>",
       "a\n\nb\nc"},
      {"the line end that opens a pre is no line", "<p>x</p><pre>\ny</pre><pre>\n\nz</pre>",
       "x\ny\n\nz"},
      {"empty lines beside the breaks of elements",
       "<p>x</p><div style=\"white-space:pre-wrap\">\n\ny\n</div><p>z</p>", "x\n\n\ny\nz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_to_text(c.html, HtmlBreaks::Alternative), c.text) << c.what;
  }
}

// Every line inside a quote is marked at its depth, the empty lines that elements make
// included: ">" at depth one, "> >" at depth two as its other lines are "> > ". An empty line
// between a quote and what follows it stands outside the quote.
TEST(HtmlToText, AlternativeMarksTheEmptyLinesOfAQuote) {
  const struct {
    const char* what;
    const char* html;
    const char* text;
  } cases[] = {
      {"an empty paragraph", "<blockquote><p>a</p><p></p><p>b</p></blockquote>", "> a\n>\n> b"},
      {"two br", "<blockquote>a<br><br>b</blockquote>", "> a\n>\n> b"},
      {"a div holding a br", "<blockquote><div>a</div><div><br></div><div>b</div></blockquote>",
       "> a\n>\n> b"},
      {"empty lines in a row are one, as outside a quote",
       "<blockquote><p>a</p><p></p><p></p><div><br></div>b<br><br><br>c</blockquote>",
       "> a\n>\n> b\n>\n> c"},
      {"at depth two",
       "<blockquote>un<blockquote><p>a</p><p></p>b<br><br>c<div><br></div><div>d</div>"
       "</blockquote></blockquote>",
       "> un\n> > a\n> >\n> > b\n> >\n> > c\n> >\n> > d"},
      {"between depths two and one",
       "<blockquote><blockquote>a</blockquote><br>b<blockquote><p></p>c</blockquote></blockquote>",
       "> > a\n>\n> b\n> >\n> > c"},
      {"a reply to another program's reply",
       "<p>Parfait.</p><blockquote><div>Oui, ça me va.</div><div><br></div><div>Le ven. 7 nov. "
       "2025, Anne a écrit :</div><blockquote><p>On se voit vendredi ?</p><p></p>"
       "<p>Anne</p></blockquote></blockquote>",
       "Parfait.\n> Oui, ça me va.\n>\n> Le ven. 7 nov. 2025, Anne a écrit :\n"
       "> > On se voit vendredi ?\n> >\n> > Anne"},
      {"an empty line after a quote stands outside it", "<blockquote>a<br><br></blockquote><br>b",
       "> a\n\nb"},
      {"an empty line before a quote stands outside it",
       "a<br><br><blockquote><p></p>b</blockquote>", "a\n\n> b"},
      {"a quote's own empty line at its end, before text",
       "<blockquote><p>a</p><p></p></blockquote>b", "> a\n>\nb"},
      {"empty lines at the text's ends stay out", "<blockquote><p></p><br>a<br><br></blockquote>",
       "> a"},
      {"kept empty lines beside those of elements",
       "<blockquote><pre>a\n\n</pre><p></p><div style=\"white-space:pre-wrap\">b\n\nc</div>"
       "</blockquote>",
       "> a\n>\n>\n> b\n>\n> c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_to_text(c.html, HtmlBreaks::Alternative), c.text) << c.what;
  }
}

// Drawn replies of quotes within quotes, their lines separated by every kind of empty line,
// against a model that reads them line by line: each text line marked at its depth; each run of
// empty lines made by elements one line, marked at the shallowest depth of the run; the empty
// lines of text that keeps its lines kept each (marked inside a quote); none at the ends.
class QuoteModel {
 public:
  explicit QuoteModel(unsigned seed) : m_random(seed) {}

  void draw(int depth) {
    const int items = static_cast<int>(m_random() % 6);
    for (int i = 0; i < items; ++i) {
      const std::string word = "w" + std::to_string(m_words++);
      switch (m_random() % 8) {
        case 0:
          m_html += "<p>" + word + "</p>";
          text_line(depth, word);
          break;
        case 1:
          m_html += "<div>" + word + "</div>";
          text_line(depth, word);
          break;
        case 2:
          m_html += word + "<br>";
          text_line(depth, word);
          break;
        case 3:
          m_html += "<p></p>";
          m_lines.push_back({Kind::Empty, depth, ""});
          break;
        case 4:
          m_html += "<div><br></div>";
          m_lines.push_back({Kind::Empty, depth, ""});
          break;
        case 5:
          m_html += "<br>";
          m_lines.push_back({Kind::Empty, depth, ""});
          break;
        case 6: {
          // Lines that keep their empty lines, the first and the last with text.
          m_html += "<pre>" + word;
          text_line(depth, word);
          const int more = static_cast<int>(m_random() % 4);
          for (int line = 0; line < more; ++line) {
            const bool empty = line + 1 < more && m_random() % 2 == 0;
            const std::string next = empty ? "" : word + "." + std::to_string(line);
            m_html += "\n" + next;
            if (!empty) {
              text_line(depth, next);
            } else if (depth > 0) {
              text_line(depth, "");
            } else {
              m_lines.push_back({Kind::Kept, 0, ""});
            }
          }
          m_html += "</pre>";
          break;
        }
        default:
          if (depth < 3) {
            m_html += "<blockquote>";
            draw(depth + 1);
            m_html += "</blockquote>";
          }
          break;
      }
    }
  }

  const std::string& html() const { return m_html; }

  std::string text() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < m_lines.size();) {
      if (m_lines[i].kind == Kind::Text) {
        out.push_back(m_lines[i++].text);
        continue;
      }
      std::size_t kept = 0;
      bool made = false;
      int depth = std::numeric_limits<int>::max();
      for (; i < m_lines.size() && m_lines[i].kind != Kind::Text; ++i) {
        depth = std::min(depth, m_lines[i].depth);
        if (m_lines[i].kind == Kind::Kept) {
          ++kept;
        } else {
          made = true;
        }
      }
      // Runs at either end leave nothing.
      if (out.empty() || i == m_lines.size()) continue;
      out.insert(out.end(), kept + (made ? 1 : 0), mark(depth, ""));
    }
    std::string joined;
    for (const std::string& line : out) joined += (joined.empty() ? "" : "\n") + line;
    return joined;
  }

 private:
  enum class Kind { Text, Empty, Kept };
  struct Line {
    Kind kind;
    int depth;
    std::string text;
  };

  static std::string mark(int depth, const std::string& text) {
    std::string marked;
    for (int level = 0; level < depth; ++level) marked += text.empty() && level == 0 ? ">" : " >";
    if (text.empty()) return marked;
    marked.clear();
    for (int level = 0; level < depth; ++level) marked += "> ";
    return marked + text;
  }

  void text_line(int depth, const std::string& text) {
    m_lines.push_back({Kind::Text, depth, mark(depth, text)});
  }

  std::mt19937 m_random;
  std::string m_html;
  std::vector<Line> m_lines;
  int m_words = 0;
};

TEST(HtmlToText, AlternativeMarksEveryLineOfDrawnQuotes) {
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    QuoteModel model(seed);
    model.draw(0);
    ASSERT_EQ(html_to_text(model.html(), HtmlBreaks::Alternative), model.text())
        << "seed " << seed << ": " << model.html();
  }
}

// Quotes nested past any mail's depth are marked as deep as 64 levels: unbounded, the marks grow
// as the depth times the lines (800 MB for 20,000 quotes around 20,000 lines, from 340 KB).
TEST(HtmlToText, AlternativeMarksDeepQuotesWithinABound) {
  std::string html;
  for (int i = 0; i < 1'000; ++i) html += "<blockquote>";
  for (int i = 0; i < 1'000; ++i) html += "a<br><p></p>";
  std::string marks;
  for (int i = 0; i < 64; ++i) marks += "> ";
  std::string empty_line = ">";
  for (int i = 1; i < 64; ++i) empty_line += " >";
  std::string text;
  for (int i = 0; i < 1'000; ++i) text += (i == 0 ? "" : "\n" + empty_line + "\n") + marks + "a";
  EXPECT_TRUE(html_to_text(html, HtmlBreaks::Alternative) == text);
}

TEST(Unicode, WhiteSpaceAndCase) {
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_FALSE(is_white_space(0x200B));  // zero width space has no White_Space property
  EXPECT_EQ(trim_white_space("\u3000\t a b \u00a0\n"), "a b");
  EXPECT_EQ(trim_white_space_start("  x "), "x ");
  EXPECT_EQ(trim_white_space(" \u2003 "), "");
  EXPECT_EQ(trim_white_space(" \t\r\n"), "");
  EXPECT_EQ(trim_white_space("x\u0085 \t"), "x");  // NEL, then ASCII spaces
  EXPECT_EQ(trim_white_space("\xC3 a \r\n"), "\xC3 a");
  EXPECT_EQ(trim_white_space("a \xC2"), "a \xC2");  // a broken last byte is no space
  EXPECT_EQ(lower_case("ÉTÉ RÉF:"), "été réf:");
  EXPECT_EQ(ascii_lower("ÉA"), "Éa");
  EXPECT_EQ(make_valid_utf8(std::string("a\0\xc3", 3)), std::string("a\0\xef\xbf\xbd", 5));
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // an overlong form
  // A fault after, between and at the end of whole words of ASCII.
  for (const char* text : {"12345678\xc3", "1234567\xc3(12345678", "12345678abcdefg\xff"}) {
    EXPECT_FALSE(is_valid_utf8(text)) << text;
  }
  EXPECT_TRUE(is_valid_utf8("12345678caf\xc3\xa9 12345678"));
}

}  // namespace
}  // namespace ovmail::mime
