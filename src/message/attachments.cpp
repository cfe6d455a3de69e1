#include "message/attachments.h"

#include "core/error.h"
#include "core/utf8.h"
#include "message/display.h"
#include "message/view.h"

namespace ovmail::message {
namespace {

constexpr std::string_view kUnnamed = "piece-jointe";
// The longest file name Linux file systems take, in bytes.
constexpr std::size_t kMaxFileNameBytes = 255;

bool is_refused(char32_t c) {
  return c <= 31 || (c >= 127 && c <= 159) ||
         std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

std::string shorten(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const bool keep_extension = dot != std::string::npos && dot > 0 && name.size() - dot <= 32;
  const std::string extension = keep_extension ? name.substr(dot) : std::string();
  const std::string_view stem =
      std::string_view(name).substr(0, keep_extension ? dot : name.size());
  return std::string(cut_utf8(stem, kMaxFileNameBytes - extension.size())) + extension;
}

std::string_view trim_name(std::string_view name) {
  name = trim_white_space(name);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace

AttachmentBytes attachment_of(const mime::Message& message, std::uint64_t index) {
  const Display display = prepare_display(message);
  if (index >= display.attachments.size()) throw Error("Pièce jointe introuvable");
  const std::size_t k = display.attachments[index];
  const mime::Part& part = message.parts()[k];
  return {part.name ? *part.name : std::string(kUnnamed), message.body(k), part.effective_type,
          part.charset, part.name.has_value()};
}

AttachmentBytes attachment_bytes_task(std::string_view raw, std::uint64_t index) {
  return attachment_of(parse_or_throw(raw), index);
}

AttachmentBytes attachment_bytes_task(std::shared_ptr<const std::string> raw, std::uint64_t index) {
  return attachment_of(parse_or_throw(std::move(raw)), index);
}

std::string open_folder_name(std::uint32_t uid, std::uint64_t index) {
  return std::to_string(uid) + "-" + std::to_string(index);
}

std::string drag_folder_name(std::uint32_t uid, std::uint64_t index) {
  return "glisser-" + open_folder_name(uid, index);
}

std::string attachment_file_name(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = next_code_point(name, pos);
    append_utf8(replaced, is_refused(c) ? U'_' : c);
  }
  const std::string_view trimmed = trim_name(replaced);
  // Only dots could make "." or "..", and trailing dots are gone, so no name can climb out
  // of its folder; the name "piece-jointe" stands in for nothing left.
  if (trimmed.empty()) return std::string(kUnnamed);
  if (trimmed.size() <= kMaxFileNameBytes) return std::string(trimmed);
  // A name the file system would refuse is cut; the cut may leave a blank or a dot at the end.
  const std::string shortened = shorten(std::string(trimmed));
  return std::string(trim_name(shortened));
}

}  // namespace ovmail::message
