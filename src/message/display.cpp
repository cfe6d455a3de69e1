#include "message/display.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/base64.h"
#include "core/utf8.h"
#include "message/html.h"
#include "mime/html_text.h"

namespace ovmail::message {
namespace {

constexpr std::string_view kPrefix = "cid:";

bool ends_identifier(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte == 0x7F) return true;
  return std::string_view("\"'()<>[]\\,;:").find(c) != std::string_view::npos;
}

}  // namespace

std::vector<InlineReference> find_inline_references(const mime::Message& message,
                                                    std::string_view html) {
  // Identifier -> first part carrying it. Identifiers that hold a character which would end
  // a reference are rare; they are tried one by one, longest first.
  std::unordered_map<std::string_view, std::size_t> plain_ids;
  std::vector<std::pair<std::string_view, std::size_t>> odd_ids;
  const auto& parts = message.parts();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (!parts[k].content_id) continue;
    const std::string_view id = trim_angle_brackets(*parts[k].content_id);
    if (id.empty() || plain_ids.contains(id)) continue;
    const bool odd = std::any_of(id.begin(), id.end(), ends_identifier);
    if (odd && std::none_of(odd_ids.begin(), odd_ids.end(),
                            [&](const auto& entry) { return entry.first == id; })) {
      odd_ids.emplace_back(id, k);
    } else if (!odd) {
      plain_ids.emplace(id, k);
    }
  }
  std::stable_sort(odd_ids.begin(), odd_ids.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  std::vector<InlineReference> references;
  if (plain_ids.empty() && odd_ids.empty()) return references;
  const auto bounded = [&](std::size_t end) {
    return end == html.size() || ends_identifier(html[end]);
  };
  std::size_t pos = 0;
  while ((pos = html.find(kPrefix, pos)) != std::string_view::npos) {
    const std::size_t id_start = pos + kPrefix.size();
    std::optional<std::pair<std::size_t, std::size_t>> match;  // part, end
    for (const auto& [id, k] : odd_ids) {
      if (html.substr(id_start, id.size()) == id && bounded(id_start + id.size())) {
        match.emplace(k, id_start + id.size());
        break;
      }
    }
    if (!match) {
      std::size_t end = id_start;
      while (end < html.size() && !ends_identifier(html[end])) ++end;
      if (const auto hit = plain_ids.find(html.substr(id_start, end - id_start));
          hit != plain_ids.end()) {
        match.emplace(hit->second, end);
      }
    }
    if (match) {
      references.push_back({match->first, pos, match->second - pos});
      pos = match->second;
    } else {
      pos = id_start;
    }
  }
  return references;
}

namespace {

bool html_listed(const mime::Message& message) {
  const auto& html_body = message.html_body();
  return std::any_of(html_body.begin(), html_body.end(),
                     [&](std::size_t k) { return message.parts()[k].is_html(); });
}

// The style elements of an HTML page's head; none for a page without a body element, which
// is taken whole.
std::string head_styles(std::string_view page) {
  const std::string lower = ascii_lower(page);
  const std::size_t body = lower.find("<body");
  std::string out;
  for (std::size_t pos = lower.find("<style"); body != std::string::npos && pos < body;) {
    const std::size_t end = lower.find("</style>", pos);
    if (end == std::string::npos || end > body) break;
    out.append(page, pos, end + 8 - pos);
    pos = lower.find("<style", end + 8);
  }
  return out;
}

// The opening body tag of an HTML page, as written; empty for a page without one.
std::string body_tag(std::string_view page) {
  const std::string lower = ascii_lower(page);
  const std::size_t open = lower.find("<body");
  if (open == std::string::npos) return "";
  const std::size_t close = lower.find('>', open);
  if (close == std::string::npos) return "";
  return std::string(page.substr(open, close + 1 - open));
}

// The page's body tag: the one its HTML texts share when every text is an HTML page with the
// same, so that its colours and margins hold as they did for a page shown alone.
std::string shared_body_tag(const mime::Message& message, const std::vector<std::size_t>& sequence,
                            bool html_mode) {
  std::optional<std::string> shared;
  for (std::size_t k : sequence) {
    const mime::Part& part = message.parts()[k];
    if (!part.is_text()) continue;
    if (!html_mode || !part.is_html()) return "<body>";
    std::string tag = body_tag(message.text(k));
    if (tag.empty() || (shared && *shared != tag)) return "<body>";
    shared = std::move(tag);
  }
  return shared.value_or("<body>");
}

// A text part of a body of several parts, read by the rule that reads a body of one: its head's
// styles and its body.
std::pair<std::string, std::string> text_piece(const mime::Message& message, std::size_t k,
                                               bool html_mode) {
  const mime::Part& part = message.parts()[k];
  const std::string text = message.text(k);
  if (!html_mode) return {"", text_to_html(part.is_html() ? mime::html_to_text(text) : text)};
  if (!part.is_html()) return {"", text_to_html(text)};
  return {head_styles(text), extract_body_html(text)};
}

// The element that shows a body medium, split where its data address goes.
std::pair<std::string, std::string> media_element(const mime::Part& part) {
  const std::string& type = part.effective_type.type;
  if (type == "audio" || type == "video") {
    return {"<div style=\"margin:8px 0\"><" + type + " controls src=\"",
            "\"></" + type + "></div>"};
  }
  return {"<div style=\"margin:8px 0\"><img src=\"",
          "\" alt=\"" + escape_html_attr(part.name.value_or("")) + "\"></div>"};
}

bool is_media(const mime::Part& part) {
  const std::string& type = part.effective_type.type;
  return type == "image" || type == "audio" || type == "video";
}

}  // namespace

std::vector<std::size_t> body_sequence(const mime::Message& message) {
  return html_listed(message) ? message.html_body() : message.text_body();
}

std::string body_html(const mime::Message& message) {
  const auto& parts = message.parts();
  const auto& html_body = message.html_body();
  if (!html_body.empty() && parts[html_body[0]].is_text() && html_listed(message)) {
    const std::size_t first = html_body[0];
    return parts[first].is_html() ? message.text(first) : text_to_html(message.text(first));
  }
  std::string text;
  const auto& text_body = message.text_body();
  if (!text_body.empty() && parts[text_body[0]].is_text()) {
    const std::size_t first = text_body[0];
    text = parts[first].is_html() ? mime::html_to_text(message.text(first)) : message.text(first);
  }
  return text_to_html(text);
}

Display prepare_display(const mime::Message& message) {
  const auto& parts = message.parts();
  Display display;
  // Text parts of the body lists: shown, or the alternative of one shown.
  std::vector<bool> shown(parts.size(), false);
  const std::vector<std::size_t> sequence = body_sequence(message);
  // The other list's texts are the alternatives of those shown, also beside a page shown
  // alone: not listed either.
  for (const auto* list : {&message.html_body(), &message.text_body()}) {
    for (std::size_t k : *list) shown[k] = parts[k].is_text();
  }
  if (sequence.size() <= 1) {
    display.html = body_html(message);
    display.references = find_inline_references(message, display.html);
  } else {
    // One page: the styles of every HTML part in its head, then the parts in turn. The texts
    // are read first, each ended by a line break that no reference crosses, so that a medium
    // one of them references by "cid:" is not drawn a second time where it stands.
    const bool html_mode = html_listed(message);
    std::string texts;
    std::vector<std::string> bodies(sequence.size());
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      if (!parts[sequence[i]].is_text()) continue;
      auto [styles, body] = text_piece(message, sequence[i], html_mode);
      texts += styles;
      bodies[i] = std::move(body);
    }
    // The body tag is read with the styles: a page's background may be one of its pictures.
    texts += "</head>" + shared_body_tag(message, sequence, html_mode);
    const std::size_t styles_end = texts.size();
    texts += '\n';
    std::vector<std::pair<std::size_t, std::size_t>> spans(sequence.size());
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      if (!parts[sequence[i]].is_text()) continue;
      spans[i].first = texts.size();
      texts += bodies[i];
      texts += '\n';
      spans[i].second = texts.size();
    }
    bodies.clear();
    const std::vector<InlineReference> references = find_inline_references(message, texts);
    std::vector<bool> referenced(parts.size(), false);
    for (const InlineReference& reference : references) referenced[reference.part] = true;
    auto next = references.begin();
    const auto copy = [&](std::size_t begin, std::size_t end) {
      for (; next != references.end() && next->offset < end; ++next) {
        display.references.push_back(
            {next->part, next->offset - begin + display.html.size(), next->length});
      }
      display.html.append(texts, begin, end - begin);
    };
    display.html = "<html><head>";
    copy(0, styles_end);
    display.html += "\n";
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      const std::size_t k = sequence[i];
      if (parts[k].is_text()) {
        copy(spans[i].first, spans[i].second);
      } else if (is_media(parts[k]) && !referenced[k]) {
        const auto [before, after] = media_element(parts[k]);
        const std::size_t begin = display.html.size();
        display.html += before;
        const std::size_t offset = display.html.size();
        display.html += after;
        display.html += '\n';
        display.placed.push_back({k, begin, offset, display.html.size()});
      }
    }
    display.html += "</body></html>";
  }
  std::vector<bool> inlined(parts.size(), false);
  for (const InlineReference& reference : display.references) inlined[reference.part] = true;
  for (std::size_t k : message.attachments()) {
    if (inlined[k]) continue;
    display.attachments.push_back(k);
    display.in_body.push_back(shown[k]);
  }
  return display;
}

std::string data_media_type(const mime::Part& part) {
  if (!part.content_type || part.content_type->type.empty()) return "application/octet-stream";
  const auto& type = *part.content_type;
  return type.type + "/" + (type.subtype.empty() ? "octet-stream" : type.subtype);
}

namespace {

std::string fill_in(const mime::Message& message, const Display& display, bool with_placed) {
  if (display.references.empty() && display.placed.empty()) return display.html;
  // Each part's bytes go in once, and again only while the repeats stay within a bound: a
  // small mail naming one picture thousands of times would otherwise fill the memory. A
  // reference past it stays as written, and shows nothing.
  constexpr std::size_t kRepeatBytes = std::size_t{16} << 20;
  std::size_t repeated = 0;
  std::unordered_map<std::size_t, std::string> addresses;
  const auto address_of = [&](std::size_t part) -> const std::string* {
    auto [entry, made] = addresses.try_emplace(part);
    if (made) {
      entry->second = "data:" + data_media_type(message.parts()[part]) + ";base64," +
                      base64_encode(message.body(part));
    } else if (repeated + entry->second.size() > kRepeatBytes) {
      return nullptr;
    } else {
      repeated += entry->second.size();
    }
    return &entry->second;
  };
  std::string out;
  std::size_t copied = 0;
  // References and placed parts lie in different pieces of the HTML, each list in order.
  auto reference = display.references.begin();
  auto placed = display.placed.begin();
  while (reference != display.references.end() || placed != display.placed.end()) {
    if (placed == display.placed.end() ||
        (reference != display.references.end() && reference->offset < placed->offset)) {
      if (const std::string* address = address_of(reference->part)) {
        out.append(display.html, copied, reference->offset - copied);
        out += *address;
        copied = reference->offset + reference->length;
      }
      ++reference;
    } else if (with_placed) {
      out.append(display.html, copied, placed->offset - copied);
      out += *address_of(placed->part);
      copied = placed->offset;
      ++placed;
    } else {
      out.append(display.html, copied, placed->begin - copied);
      copied = placed->end;
      ++placed;
    }
  }
  out.append(display.html, copied);
  return out;
}

}  // namespace

std::string inline_images(const mime::Message& message, const Display& display) {
  return fill_in(message, display, true);
}

std::string quoted_html(const mime::Message& message) {
  return fill_in(message, prepare_display(message), false);
}

}  // namespace ovmail::message
