#include "mime/html_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace ovmail::mime {
namespace {

// The Latin-1 named references, U+00A0 to U+00FF in order.
constexpr std::array<std::string_view, 96> kLatin1Names = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

struct NamedReference {
  std::string_view name;
  char32_t code_point;
};

constexpr std::array<NamedReference, 19> kOtherNames = {{
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},       {"quot", '"'},      {"apos", '\''},
    {"euro", 0x20AC},  {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013},  {"lsquo", 0x2018},
    {"rsquo", 0x2019}, {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"bull", 0x2022},   {"trade", 0x2122},
    {"oelig", 0x0153}, {"OElig", 0x0152},  {"zwnj", 0x200C},  {"thinsp", 0x2009},
}};

constexpr std::array<std::string_view, 30> kBlockElements = {
    "address", "article",  "aside",  "blockquote", "center", "dd",   "div", "dl",
    "dt",      "fieldset", "figure", "footer",     "form",   "h1",   "h2",  "h3",
    "h4",      "h5",       "h6",     "header",     "hr",     "li",   "ol",  "p",
    "pre",     "section",  "table",  "tr",         "ul",     "title"};

constexpr std::array<std::string_view, 14> kVoidElements = {
    "area",  "base", "br",   "col",   "embed",  "hr",    "img",
    "input", "link", "meta", "param", "source", "track", "wbr"};

bool is_block(std::string_view name) {
  for (std::string_view block : kBlockElements) {
    if (name == block) return true;
  }
  return false;
}

bool is_void(std::string_view name) {
  for (std::string_view element : kVoidElements) {
    if (name == element) return true;
  }
  return false;
}

// How an element's text treats white space: collapsed, or its line ends kept (with its spaces
// collapsed, as "pre-line", or kept too).
enum class WhiteSpace { Collapse, KeepLineEnds, KeepAll };

// The value of the attribute `wanted` (lower case) among a tag's attributes, if written; the
// first of two of one name counts, as in a browser.
std::optional<std::string_view> attribute_value(std::string_view attributes,
                                                std::string_view wanted) {
  std::size_t pos = 0;
  while (const auto attribute = next_html_attribute(attributes, pos)) {
    if (ascii_lower(attribute->name) == wanted) return attribute->value;
  }
  return std::nullopt;
}

// The white space an inline style gives, if it names one this conversion knows; the last
// declaration counts.
std::optional<WhiteSpace> styled_white_space(std::string_view style) {
  std::optional<WhiteSpace> result;
  while (!style.empty()) {
    const std::size_t semicolon = style.find(';');
    const std::string_view declaration = style.substr(0, semicolon);
    style = semicolon == std::string_view::npos ? std::string_view() : style.substr(semicolon + 1);
    const std::size_t colon = declaration.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_lower(trim_white_space(declaration.substr(0, colon))) != "white-space") continue;
    std::string value = ascii_lower(trim_white_space(declaration.substr(colon + 1)));
    if (const std::size_t bang = value.find('!'); bang != std::string::npos) {
      value = std::string(trim_white_space(std::string_view(value).substr(0, bang)));
    }
    if (value == "pre" || value == "pre-wrap" || value == "break-spaces") {
      result = WhiteSpace::KeepAll;
    } else if (value == "pre-line") {
      result = WhiteSpace::KeepLineEnds;
    } else if (value == "normal" || value == "nowrap") {
      result = WhiteSpace::Collapse;
    }
  }
  return result;
}

// The mark of an empty line at a quote's depth: ">", "> >" (none outside quotes).
void append_empty_quote_line(std::string& out, int depth) {
  for (int level = 0; level < depth; ++level) out += level == 0 ? ">" : " >";
}

// Decodes the character reference at `pos` (just after '&'); nothing when it is not one.
bool decode_reference(std::string_view html, std::size_t& pos, std::string& out) {
  const std::size_t semicolon = html.find(';', pos);
  if (semicolon == std::string_view::npos || semicolon - pos > 32 || semicolon == pos) {
    return false;
  }
  const std::string_view name = html.substr(pos, semicolon - pos);
  char32_t c = 0;
  if (name[0] == '#') {
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    std::uint32_t value = 0;
    for (char d : digits) {
      int digit;
      if (d >= '0' && d <= '9') {
        digit = d - '0';
      } else if (hex && d >= 'a' && d <= 'f') {
        digit = d - 'a' + 10;
      } else if (hex && d >= 'A' && d <= 'F') {
        digit = d - 'A' + 10;
      } else {
        return false;
      }
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      if (value > 0x10FFFF) return false;
    }
    c = value;
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  } else {
    for (std::size_t i = 0; i < kLatin1Names.size() && c == 0; ++i) {
      if (kLatin1Names[i] == name) c = static_cast<char32_t>(0xA0 + i);
    }
    for (const auto& reference : kOtherNames) {
      if (c == 0 && reference.name == name) c = reference.code_point;
    }
    if (c == 0) return false;
  }
  append_utf8(out, c);
  pos = semicolon + 1;
  return true;
}

class Converter {
 public:
  explicit Converter(HtmlBreaks breaks) : m_breaks(breaks) {}

  std::string run(std::string_view html) {
    std::size_t pos = 0;
    while (pos < html.size()) {
      const char c = html[pos];
      if (c == '<') {
        pos = tag(html, pos);
      } else if (m_skip_until.empty()) {
        if (c == '&') {
          ++pos;
          std::string decoded;
          if (decode_reference(html, pos, decoded)) {
            text(decoded);
          } else {
            text("&");
          }
        } else {
          const std::size_t next = html.find_first_of("<&", pos);
          const std::size_t end = next == std::string_view::npos ? html.size() : next;
          text(html.substr(pos, end - pos));
          pos = end;
        }
      } else {
        const std::size_t next = html.find('<', pos);
        pos = next == std::string_view::npos ? html.size() : next;
      }
    }
    return finish();
  }

 private:
  struct Frame {
    std::string name;
    WhiteSpace white_space;
    int inner_of_its_name;
  };

  // A line end: kept from text that keeps its lines, or made by an element; and the quote depth
  // where it came.
  struct LineEnd {
    bool kept;
    int depth;
  };

  // Handles the markup at `pos` ('<'); answers the position after it.
  std::size_t tag(std::string_view html, std::size_t pos) {
    m_skip_newline = false;
    if (html.compare(pos, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", pos + 4);
      return end == std::string_view::npos ? html.size() : end + 3;
    }
    const std::size_t end = html.find('>', pos);
    if (end == std::string_view::npos) return html.size();
    std::size_t name_start = pos + 1;
    const bool closing = name_start < end && html[name_start] == '/';
    if (closing) ++name_start;
    std::size_t name_end = name_start;
    while (name_end < end && (std::isalnum(static_cast<unsigned char>(html[name_end])))) {
      ++name_end;
    }
    const std::string name = ascii_lower(html.substr(name_start, name_end - name_start));
    if (!m_skip_until.empty()) {
      if (closing && name == m_skip_until) m_skip_until.clear();
      return end + 1;
    }
    if (name.empty()) {
      // "<!DOCTYPE", "<?xml" and stray "<" signs: a lone "<" followed by text stays text.
      if (name_start == pos + 1 && end > pos + 1 &&
          (html[pos + 1] == '!' || html[pos + 1] == '?')) {
        return end + 1;
      }
      text("<");
      return pos + 1;
    }
    const bool alternative = m_breaks == HtmlBreaks::Alternative;
    const bool skipped = !closing && (name == "script" || name == "style" || name == "head" ||
                                      (alternative && name == "template"));
    if (alternative && !skipped) {
      if (closing) {
        close_frame(name);
      } else {
        open_frame(name, html.substr(name_end, end - name_end));
      }
    }
    if (skipped) {
      m_skip_until = name;
    } else if (name == "br") {
      line_break();
    } else if (alternative && closing && name == "p") {
      // An empty paragraph stays the empty line it shows.
      line_break();
    } else if (name == "pre") {
      line_break_once();
      if (!alternative) m_preformatted = !closing;
    } else if (is_block(name)) {
      line_break_once();
      if (alternative && name == "blockquote") {
        if (!closing) {
          ++m_quote_depth;
        } else if (m_quote_depth > 0) {
          --m_quote_depth;
        }
      }
    } else if (name == "td" || name == "th") {
      if (!closing) m_pending_space = true;
    }
    return end + 1;
  }

  void text(std::string_view piece) {
    const WhiteSpace white_space = current_white_space();
    for (std::size_t i = 0; i < piece.size();) {
      const std::size_t start = i;
      const char32_t c = next_code_point(piece, i);
      // The lines of a preformatted text are kept, whatever their line ends.
      if (white_space != WhiteSpace::Collapse && (c == '\r' || c == '\n')) {
        if (c == '\r' && i < piece.size() && piece[i] == '\n') ++i;
        // A browser drops the one line end that opens a pre element.
        if (std::exchange(m_skip_newline, false)) continue;
        if (m_breaks == HtmlBreaks::Alternative) {
          kept_line_break();
        } else {
          line_break();
        }
        continue;
      }
      m_skip_newline = false;
      if (white_space != WhiteSpace::KeepAll && is_white_space(c) && c != 0xA0) {
        m_pending_space = true;
        continue;
      }
      if (at_line_start()) {
        for (int level = 0; level < marked_depth(); ++level) m_out += "> ";
      } else if (m_pending_space) {
        m_out += ' ';
      }
      m_pending_space = false;
      m_out.append(piece.substr(start, i - start));
    }
  }

  bool at_line_start() const { return m_out.empty() || m_out.back() == '\n'; }

  // Marks go as deep as a mail's quotes do; past that, a line is marked as deep as the bound, so
  // that nested markup cannot multiply the text's size by its depth.
  int marked_depth() const { return std::min(m_quote_depth, kMaxQuoteMarks); }

  void line_break() { end_line(false); }

  void end_line(bool kept) {
    m_line_ends.push_back({kept, marked_depth()});
    m_out += '\n';
    m_pending_space = false;
  }

  // The end of a line of text that keeps its lines: never merged with the breaks around it, and
  // an empty one inside a quote still marked, so that the quote reads as one.
  void kept_line_break() {
    if (at_line_start()) append_empty_quote_line(m_out, marked_depth());
    end_line(true);
  }

  void line_break_once() {
    if (!at_line_start()) {
      end_line(false);
    } else {
      m_pending_space = false;
    }
  }

  WhiteSpace current_white_space() const {
    if (m_breaks == HtmlBreaks::Blocks) {
      return m_preformatted ? WhiteSpace::KeepAll : WhiteSpace::Collapse;
    }
    return m_frames.empty() ? WhiteSpace::Collapse : m_frames.back().white_space;
  }

  // An element that sets how its text treats white space opens a frame; others of its name
  // opened inside it are counted so that their ends do not close it.
  void open_frame(const std::string& name, std::string_view attributes) {
    if (is_void(name)) return;
    std::optional<WhiteSpace> white_space;
    if (const auto style = attribute_value(attributes, "style")) {
      white_space = styled_white_space(*style);
    }
    if (!white_space && name == "pre") white_space = WhiteSpace::KeepAll;
    if (name == "pre") m_skip_newline = true;
    if (white_space && m_frames.size() < kMaxFrames) {
      m_frames.push_back({name, *white_space, 0});
    } else if (Frame* frame = innermost_frame(name)) {
      ++frame->inner_of_its_name;
    }
  }

  // The end of a frame's element closes it and the frames left open inside it.
  void close_frame(const std::string& name) {
    Frame* frame = innermost_frame(name);
    if (frame == nullptr) return;
    if (frame->inner_of_its_name > 0) {
      --frame->inner_of_its_name;
      return;
    }
    m_frames.erase(m_frames.begin() + (frame - m_frames.data()), m_frames.end());
  }

  Frame* innermost_frame(const std::string& name) {
    for (auto frame = m_frames.rbegin(); frame != m_frames.rend(); ++frame) {
      if (frame->name == name) return &*frame;
    }
    return nullptr;
  }

  std::string finish() {
    // At most one empty line in a row from the breaks of elements, none at the ends; the line
    // ends of text that keeps its lines all stay. The empty lines of a run are marked at the
    // shallowest quote depth among them, so that one between a quote and the text after it
    // stays bare, and one inside a quote reads as part of it.
    std::string result;
    std::size_t newlines = 0;
    std::size_t kept = 0;
    int depth = 0;
    auto line_end = m_line_ends.begin();
    for (const char c : m_out) {
      if (c == '\n') {
        // Every line end is recorded; an unrecorded one would read as an element's outside quotes.
        const LineEnd end = line_end != m_line_ends.end() ? *line_end++ : LineEnd{false, 0};
        // The first line end of a run ends the text before it, each further one an empty line.
        if (kept + newlines == 0) {
          depth = std::numeric_limits<int>::max();
        } else {
          depth = std::min(depth, end.kept ? 0 : end.depth);
        }
        ++(end.kept ? kept : newlines);
        continue;
      }
      if (!result.empty() && kept + newlines > 0) {
        const std::size_t lines = kept + std::min<std::size_t>(newlines, 2);
        result += '\n';
        for (std::size_t line = 1; line < lines; ++line) {
          append_empty_quote_line(result, depth);
          result += '\n';
        }
      }
      newlines = 0;
      kept = 0;
      result += c;
    }
    return make_valid_utf8(result);
  }

  // Mail nests few such elements; the bound keeps the search for an end's frame short whatever
  // the markup.
  static constexpr std::size_t kMaxFrames = 64;
  static constexpr int kMaxQuoteMarks = 64;

  HtmlBreaks m_breaks;
  std::string m_out;
  std::string m_skip_until;
  bool m_pending_space = false;
  bool m_preformatted = false;
  bool m_skip_newline = false;
  int m_quote_depth = 0;
  std::vector<Frame> m_frames;
  // Every line end of m_out, in order.
  std::vector<LineEnd> m_line_ends;
};

}  // namespace

std::optional<HtmlAttribute> next_html_attribute(std::string_view html, std::size_t& pos) {
  const std::size_t n = html.size();
  std::size_t& i = pos;
  while (i < n && (is_html_space(html[i]) || html[i] == '/')) ++i;
  if (i >= n || html[i] == '>') return std::nullopt;
  HtmlAttribute attribute;
  const std::size_t name_start = i++;
  while (i < n && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=')
    ++i;
  attribute.name = html.substr(name_start, i - name_start);
  while (i < n && is_html_space(html[i])) ++i;
  if (i >= n || html[i] != '=') return attribute;
  ++i;
  while (i < n && is_html_space(html[i])) ++i;
  if (i < n && (html[i] == '"' || html[i] == '\'')) {
    const std::size_t close = html.find(html[i], i + 1);
    const std::size_t end = close == std::string_view::npos ? n : close;
    attribute.value = html.substr(i + 1, end - i - 1);
    i = end + 1;
  } else {
    const std::size_t value_start = i;
    while (i < n && !is_html_space(html[i]) && html[i] != '>') ++i;
    attribute.value = html.substr(value_start, i - value_start);
  }
  return attribute;
}

std::string html_to_text(std::string_view html, HtmlBreaks breaks) {
  return Converter(breaks).run(html);
}

}  // namespace ovmail::mime
