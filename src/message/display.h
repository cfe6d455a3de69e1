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

// The body the reader shows, in order: the HTML body list when it holds an HTML part, else the
// text body list. One part reads as it always has; each of several is shown where it stands.
std::vector<std::size_t> body_sequence(const mime::Message& message);

// The display HTML of a body of one part, before inline images are replaced: an HTML part as
// written, a plain-text part (or, without any HTML body, an HTML one read as text) as a styled
// text block; an empty block when the body holds no text.
std::string body_html(const mime::Message& message);

// A body image, sound or video drawn where it stands in the sequence: its element spans
// [begin, end) of the display HTML, and its data address goes in at `offset`.
struct PlacedPart {
  std::size_t part;
  std::size_t begin;
  std::size_t offset;
  std::size_t end;
};

struct Display {
  // The body: body_html for one part; for several, one page holding the head styles of its
  // HTML parts, then each text part in turn (an HTML part's body, a plain one as a text block)
  // with its media between them, so that a quote takes the texts without the styles.
  std::string html;
  std::vector<InlineReference> references;  // find_inline_references on the text parts
  // Body media not referenced by "cid:" from a text part, which would show them once already.
  std::vector<PlacedPart> placed;
  // The attachment index: attachment list minus referenced parts, as it always was, so that
  // stored drafts and open forwards name the same parts.
  std::vector<std::size_t> attachments;
  // For each index: a text part of the body lists (shown, or the alternative of one shown),
  // left out of what the reader lists.
  std::vector<bool> in_body;
};

Display prepare_display(const mime::Message& message);

// The media type of a data address for the part: "type/subtype", "octet-stream" standing in
// for a missing subtype, "application/octet-stream" without a Content-Type header.
std::string data_media_type(const mime::Part& part);

// The display HTML with every reference replaced, and every placed part filled in, by a data
// address holding the part's bytes.
std::string inline_images(const mime::Message& message, const Display& display);

// The HTML a reply or a forward quotes, and a reopened draft holds: the display HTML without
// the placed parts, which stay attachments (a forward carries them as such; a reply does not
// send the pictures back), its references replaced.
std::string quoted_html(const mime::Message& message);

}  // namespace ovmail::message
