#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.h"

// What the reader shows of a message: the display HTML, the parts it shows inline through
// "cid:" references, and the attachments left over. The view, the attachment functions and
// the reply and draft contexts all go through prepare_display, so that attachment numbers
// always agree.
namespace ovmail::message {

// One "cid:" reference in the display HTML, resolved to a part.
struct InlineReference {
  std::size_t part;    // position in the message's parts()
  std::size_t offset;  // where "cid:" begins in the HTML
  std::size_t length;  // length of "cid:" and the identifier
};

// The references of `html` to the parts' Content-IDs, left to right, not overlapping.
// A reference is "cid:" and the Content-ID without its angle brackets, compared byte for
// byte, followed by the end of the HTML or a character that cannot continue an identifier
// (white space, a control, a quotation mark or one of ()<>[]\,;: ). So "cid:img1" is not found
// inside "cid:img10". Where two identifiers match at one place the longer wins; when several
// parts share one Content-ID, only the first can be referenced.
std::vector<InlineReference> find_inline_references(const mime::Message& message,
                                                    std::string_view html);

// The display HTML before inline images are replaced: the first HTML body part when the HTML
// body list holds an HTML part, else the first text body part as a styled text block.
std::string body_html(const mime::Message& message);

struct Display {
  std::string html;                         // body_html
  std::vector<InlineReference> references;  // find_inline_references on it
  std::vector<std::size_t> attachments;     // attachment list minus referenced parts
};

Display prepare_display(const mime::Message& message);

// The media type of a data address for the part: "type/subtype", "octet-stream" standing in
// for a missing subtype, "application/octet-stream" without a Content-Type header.
std::string data_media_type(const mime::Part& part);

// The display HTML with every reference replaced by a data address holding the part's bytes.
std::string inline_images(const mime::Message& message, const Display& display);

}  // namespace ovmail::message
