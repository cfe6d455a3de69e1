#include "message/display.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "body_shapes.h"
#include "core/base64.h"
#include "message/attachments.h"
#include "message/html.h"
#include "message/reply.h"
#include "message/view.h"

namespace ovmail::message {
namespace {

using testing_support::body_shapes;
using testing_support::BodyShape;
using testing_support::picture;
using testing_support::seen_in;

mime::Message parse(const std::string& raw) { return std::move(*mime::Message::parse(raw)); }

TEST(BodyHtml, PlainTextAndHtmlOfOneBodyAreBothShownInOrder) {
  // Both parts are body parts: each is shown by its own kind, and the HTML keeps its attachment
  // number without being listed.
  const mime::Message message = parse(
      "From: a@b\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\n"
      "a < b\n--m\nContent-Type: text/html\n\n<p>second</p>\n--m--\n");
  const Display display = prepare_display(message);
  EXPECT_EQ(display.html, "<html><head></head><body>\n" + text_to_html("a < b") +
                              "\n<p>second</p>\n</body></html>");
  EXPECT_EQ(display.attachments, std::vector<std::size_t>{1});
  EXPECT_EQ(display.in_body, std::vector<bool>{true});
}

TEST(BodyHtml, HtmlThatNoBodyListKeepsIsAnAttachment) {
  const mime::Message message = parse(
      "From: a@b\nContent-Type: multipart/alternative; boundary=a\n\n--a\n"
      "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nplain\n"
      "--m\nContent-Type: text/html\n\n<p>html</p>\n--m--\n--a--\n");
  const Display display = prepare_display(message);
  EXPECT_EQ(display.html, text_to_html("plain"));
  EXPECT_EQ(display.attachments, std::vector<std::size_t>{1});
}

TEST(BodyHtml, NoTextPartGivesAnEmptyBlock) {
  const mime::Message message =
      parse("From: a@b\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\nAAEC\n");
  EXPECT_EQ(body_html(message), text_to_html(""));
}

TEST(InlineReferences, LongestIdentifierAndFirstOwnerWin) {
  const mime::Message message = parse(
      "From: a@b\nContent-Type: multipart/related; boundary=r\n\n"
      "--r\nContent-Type: text/html\n\n<img src=\"cid:a b\"><img src=\"cid:a\">"
      "<img src=cid:dup><img src=\"cid:a\">\n"
      "--r\nContent-Type: image/gif\nContent-ID: <a>\n\nA\n"
      "--r\nContent-Type: image/gif\nContent-ID: <a b>\n\nAB\n"
      "--r\nContent-Type: image/gif\nContent-ID: <dup>\n\nD1\n"
      "--r\nContent-Type: image/gif\nContent-ID: dup\n\nD2\n--r--\n");
  const Display display = prepare_display(message);
  ASSERT_EQ(display.references.size(), 4u);
  EXPECT_EQ(display.references[0].part, 2u);  // "a b", not "a"
  EXPECT_EQ(display.references[1].part, 1u);
  EXPECT_EQ(display.references[2].part, 3u);
  // The second part named "dup" is shown nowhere, so it stays listed.
  EXPECT_EQ(display.attachments, std::vector<std::size_t>{4});
  EXPECT_EQ(inline_images(message, display),
            "<img src=\"data:image/gif;base64,QUI=\"><img src=\"data:image/gif;base64,QQ==\">"
            "<img src=data:image/gif;base64,RDE=><img src=\"data:image/gif;base64,QQ==\">");
}

TEST(BodyParts, ShapesMailersSendShowEveryTextOnceInOrder) {
  for (const BodyShape& shape : body_shapes()) {
    SCOPED_TRACE(shape.name);
    const MessageView view = build_message_view(shape.raw);
    EXPECT_EQ(seen_in(view.html), shape.seen) << view.html;
    EXPECT_EQ(to_json(view)["attachments"].dump(), shape.attachments);
    EXPECT_FALSE(view.remoteImages);

    // The reply quotes, and the forward carries, the whole body; the texts go in the quote.
    const ReplyContext reply = build_reply_context("reply", "me@example.org", shape.raw);
    EXPECT_EQ(seen_in(reply.quoteHtml), shape.quoted) << reply.quoteHtml;
    const ReplyContext forward = build_reply_context("forward", "me@example.org", shape.raw);
    EXPECT_EQ(seen_in(forward.quoteHtml), shape.quoted) << forward.quoteHtml;
    EXPECT_EQ(to_json(forward)["attachments"].dump(), shape.forwarded);
  }
}

TEST(BodyParts, AnAttachmentKeepsItsNumberWhenTheTextBeforeItIsShown) {
  // The phone's second picture was attachment 2 when only the first text was shown; a
  // forward begun then, or a stored draft, still names it so.
  const mime::Message phone = parse(body_shapes()[0].raw);
  EXPECT_EQ(attachment_of(phone, 0).bytes, "PIX1!");
  EXPECT_EQ(attachment_of(phone, 1).bytes, "Et la plage : texte2fin");
  EXPECT_EQ(attachment_of(phone, 2).bytes, "PIX2!");
  EXPECT_EQ(attachment_of(phone, 3).bytes, "Bises texte3fin");
}

TEST(BodyParts, AnImageShownByReferenceIsNotDrawnAgainWhereItStands) {
  // Mailers that put the picture beside the HTML referencing it, rather than in a related part.
  const std::string raw =
      "From: a@b\nContent-Type: multipart/mixed; boundary=m\n\n"
      "--m\nContent-Type: text/html\n\n<p>texte1fin<img src=\"cid:p7\"></p>\n"
      "--m\nContent-Type: image/png; name=p.png\nContent-ID: <p7>\n"
      "Content-Transfer-Encoding: base64\n\n" +
      picture(7) +
      "\n--m\nContent-Type: image/png; name=q.png\nContent-Transfer-Encoding: base64\n\n" +
      picture(8) + "\n--m\nContent-Type: text/plain\n\ntexte2fin\n--m--\n";
  const MessageView view = build_message_view(raw);
  EXPECT_EQ(seen_in(view.html), (std::vector<std::string>{"T1", "I7", "I8", "T2"}));
  // The referenced picture is shown inline and so not listed; the other stays to be saved.
  ASSERT_EQ(view.attachments.size(), 2u);
  EXPECT_EQ(view.attachments[0].name, "q.png");
  EXPECT_TRUE(view.attachments[1].inBody);
  EXPECT_NE(view.html.find("<div style=\"margin:8px 0\"><img src=\"data:image/png;base64," +
                           picture(8) + "\" alt=\"q.png\"></div>"),
            std::string::npos);
}

TEST(BodyParts, EveryPartKeepsTheRulesOfABodyOfOne) {
  // A later page's head styles go to the page's head (and so stay out of a quote, as a single
  // page's do), its "cid:" pictures and remote images are found as in a first part.
  const std::string raw =
      "From: a@b\nContent-Type: multipart/mixed; boundary=m\n\n"
      "--m\nContent-Type: text/plain\n\ntexte1fin\n"
      "--m\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\n" +
      picture(1) +
      "\n--m\nContent-Type: text/html\n\n<html><head><title>t</title><style>p{background:"
      "url(cid:fond)}</style></head><body bgcolor=red><p>texte2fin</p></body></html>\n"
      "--m\nContent-Type: image/png\nContent-ID: <fond>\nContent-Transfer-Encoding: base64\n\n" +
      picture(2) +
      "\n--m\nContent-Type: text/html\n\n<p>texte3fin<img src=\"https://tracker.example/p.gif\">"
      "</p>\n--m--\n";
  const MessageView view = build_message_view(raw);
  EXPECT_EQ(seen_in(view.html), (std::vector<std::string>{"I2", "T1", "I1", "T2", "T3"}));
  EXPECT_TRUE(view.html.starts_with("<html><head><style>p{background:url(data:image/png;base64," +
                                    picture(2) + ")}</style></head><body>\n"))
      << view.html;
  EXPECT_TRUE(view.remoteImages);
  const ReplyContext reply = build_reply_context("reply", "me@example.org", raw);
  EXPECT_EQ(reply.quoteHtml.find("<style"), std::string::npos) << reply.quoteHtml;
  EXPECT_EQ(seen_in(reply.quoteHtml), (std::vector<std::string>{"T1", "T2", "T3"}));
}

TEST(BodyParts, PagesThatShareABodyKeepItsColours) {
  // A dark page beside its photo, or a mailer's pages around a file each written with the
  // same body, read in the colours they were written in; pages that differ share none.
  const std::string dark = "<body bgcolor=\"#000000\" text=\"#ffffff\">";
  const auto page = [](const std::string& body, int n) {
    return "--m\nContent-Type: text/html\n\n<html><head></head>" + body + "<p>texte" +
           std::to_string(n) + "fin</p></body></html>\n";
  };
  const std::string photo =
      "--m\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\n" + picture(1) + "\n";
  const std::string head = "From: a@b\nContent-Type: multipart/mixed; boundary=m\n\n";
  struct Case {
    const char* name;
    std::string raw;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"one page and its photo", head + page(dark, 1) + photo + "--m--\n", dark},
      {"two pages alike", head + page(dark, 1) + photo + page(dark, 2) + "--m--\n", dark},
      {"two pages unlike", head + page(dark, 1) + photo + page("<body>", 2) + "--m--\n", "<body>"},
      // A stationery's background is shown there, not drawn again among the texts.
      {"a background picture",
       head + page("<body background=\"cid:bg\">", 1) + photo +
           page("<body background=\"cid:bg\">", 2) +
           "--m\nContent-Type: image/png\nContent-ID: <bg>\nContent-Transfer-Encoding: base64\n\n" +
           picture(2) + "\n--m--\n",
       "<body background=\"data:image/png;base64," + picture(2) + "\">"},
  };
  for (const Case& c : cases) {
    const MessageView view = build_message_view(c.raw);
    EXPECT_NE(view.html.find("</head>" + c.body + "\n"), std::string::npos) << c.name << "\n"
                                                                            << view.html;
    const ReplyContext reply = build_reply_context("reply", "me@example.org", c.raw);
    EXPECT_EQ(reply.quoteHtml.find("bgcolor"), std::string::npos) << c.name;
    EXPECT_NE(seen_in(reply.quoteHtml).size(), 0u) << c.name;
  }
}

TEST(InlineReferences, APictureNamedThousandsOfTimesDoesNotFillTheMemory) {
  // 40 KB of picture named 1,000 times: 53 MB if every name took the bytes again.
  const std::string picture_bytes = base64_encode(std::string(30000, 'x'));
  std::string names;
  for (int i = 0; i < 1000; ++i) names += "<img src=\"cid:a\">";
  const std::string raw =
      "From: a@b\nContent-Type: multipart/related; boundary=r\n\n--r\nContent-Type: text/html\n\n"
      "<p>" +
      names +
      "</p>\n--r\nContent-Type: image/png\nContent-ID: <a>\nContent-Transfer-Encoding: "
      "base64\n\n" +
      picture_bytes + "\n--r--\n";
  const MessageView view = build_message_view(raw);
  EXPECT_LT(view.html.size(), std::size_t{24} << 20);
  // The first names show the picture; the last stays as written.
  EXPECT_TRUE(view.html.starts_with("<p><img src=\"data:image/png;base64,"))
      << view.html.substr(0, 80);
  EXPECT_TRUE(view.html.ends_with("<img src=\"cid:a\"></p>"))
      << view.html.substr(view.html.size() - 80);
  EXPECT_TRUE(view.attachments.empty());
}

// A drawn body structure and what a reader sees of it, written from the structure as a person
// reads a mail: a mixed part shows its parts one after the other, an alternative its HTML
// version, a related part its page with the pictures it names; attached files, named texts and
// pictures nobody names stay in the attachment list; a picture that a text names is shown there.
class BodyModel {
 public:
  explicit BodyModel(unsigned seed) : m_random(seed) {}

  void draw() {
    m_root = draw_body(0);
    m_raw = "From: a@example.fr\nSubject: x\nMIME-Version: 1.0\n" + write(m_root);
    // Texts name some pictures by Content-ID, whatever part the picture stands in.
    for (Node* html : m_htmls) {
      std::string refs;
      for (Node* image : m_images) {
        if (!image->named_by && m_random() % 4 == 0) {
          image->named_by = html;
          html->names.push_back(image->id);
          refs += "<img src=\"cid:img" + std::to_string(image->id) + "@x\">";
        }
      }
      const std::string n = std::to_string(html->id);
      const std::string text = "<p>Texte texte" + n + "fin" + refs + "</p>";
      const std::string page = html->named ? "<html><head><style>p{margin:0}</style></head><body>" +
                                                 text + "</body></html>"
                                           : text;
      const std::string mark = "@@html" + n + "@@";
      m_raw.replace(m_raw.find(mark), mark.size(), page);
    }
    read(m_root);
    // A body of one part reads as it always has: a picture alone is not drawn.
    if (m_items == 1 && m_seen.size() == 1 && m_seen[0][0] == 'I') m_seen.clear();
    for (const auto& [id, token] : m_leaves) {
      if (token[0] == 'F' || token[0] == 'N' || token[0] == 'M' ||
          (token[0] == 'I' && !shown_by_name(token))) {
        m_listed.push_back(token);
      }
    }
  }

  const std::string& raw() const { return m_raw; }
  const std::vector<std::string>& seen() const { return m_seen; }
  // What a quote holds: the same without the pictures that stand between the texts.
  std::vector<std::string> quoted() const {
    std::vector<std::string> out;
    for (const std::string& token : m_seen) {
      if (token[0] == 'T' || shown_by_name(token)) out.push_back(token);
    }
    return out;
  }
  // The bytes of the attachments listed, in order.
  const std::vector<std::string>& listed() const { return m_listed; }

 private:
  enum class Kind { Plain, Html, Image, File, NamedText, Mail, Mixed, Alternative, Related };
  struct Node {
    Kind kind;
    int id = 0;
    bool named = false;     // an image with a file name
    bool attached = false;  // Content-Disposition: attachment
    const Node* named_by = nullptr;
    std::vector<int> names{};  // the pictures an HTML text shows by Content-ID
    std::vector<Node> children{};
  };

  Node leaf(Kind kind) {
    Node node{kind, ++m_count};
    node.named = m_random() % 2 == 0;
    node.attached = m_random() % 4 == 0;
    return node;
  }

  Node draw_body(int depth) {
    switch (m_random() % (depth >= 3 ? 2 : 6)) {
      case 0:
        return leaf(Kind::Plain);
      case 1:
        return leaf(Kind::Html);
      case 2:
        return draw_alternative();
      case 3:
        return draw_related();
      default:
        return draw_mixed(depth);
    }
  }

  Node draw_mixed(int depth) {
    Node node{Kind::Mixed};
    const int count = 1 + static_cast<int>(m_random() % 5);
    for (int i = 0; i < count; ++i) {
      switch (m_random() % 9) {
        case 0:
        case 1:
          node.children.push_back(leaf(Kind::Image));
          break;
        case 2:
          node.children.push_back(leaf(Kind::File));
          break;
        case 3:
          node.children.push_back(leaf(m_random() % 2 ? Kind::NamedText : Kind::Mail));
          break;
        default:
          node.children.push_back(draw_body(depth + 1));
      }
    }
    return node;
  }

  // A plain version, then an HTML one: a page, a page with its pictures, or pages with
  // pictures and files between them.
  Node draw_alternative() {
    Node node{Kind::Alternative};
    node.children.push_back(leaf(Kind::Plain));
    switch (m_random() % 3) {
      case 0:
        node.children.push_back(leaf(Kind::Html));
        break;
      case 1:
        node.children.push_back(draw_related());
        break;
      default: {
        Node rich{Kind::Mixed};
        const int count = 1 + static_cast<int>(m_random() % 4);
        for (int i = 0; i < count; ++i) {
          const auto pick = m_random() % 4;
          rich.children.push_back(leaf(pick == 0   ? Kind::Image
                                       : pick == 1 ? Kind::File
                                                   : Kind::Html));
        }
        rich.children.insert(rich.children.begin() + m_random() % (rich.children.size() + 1),
                             leaf(Kind::Html));
        node.children.push_back(std::move(rich));
      }
    }
    return node;
  }

  // A page and its pictures; Outlook's page is itself a plain and an HTML version.
  Node draw_related() {
    Node node{Kind::Related};
    if (m_random() % 3 == 0) {
      Node versions{Kind::Alternative};
      versions.children.push_back(leaf(Kind::Plain));
      versions.children.push_back(leaf(Kind::Html));
      node.children.push_back(std::move(versions));
    } else {
      node.children.push_back(leaf(Kind::Html));
    }
    const int count = static_cast<int>(m_random() % 3);
    for (int i = 0; i < count; ++i) node.children.push_back(leaf(Kind::Image));
    return node;
  }

  std::string write(Node& node) {
    const std::string n = std::to_string(node.id);
    switch (node.kind) {
      case Kind::Plain:
        m_leaves.emplace_back(node.id, "T" + n);
        return "Content-Type: text/plain; charset=utf-8\n\nLigne texte" + n + "fin\n";
      case Kind::Html: {
        m_leaves.emplace_back(node.id, "T" + n);
        m_htmls.push_back(&node);
        // The pictures it names are written once all are drawn.
        return "Content-Type: text/html; charset=utf-8\n\n@@html" + n + "@@\n";
      }
      case Kind::Image: {
        m_leaves.emplace_back(node.id, "I" + n);
        m_images.push_back(&node);
        std::string head = "Content-Type: image/png\nContent-ID: <img" + n + "@x>\n";
        if (node.attached) {
          head += "Content-Disposition: attachment; filename=photo" + n + ".png\n";
        } else if (node.named) {
          head += "Content-Disposition: inline; filename=photo" + n + ".png\n";
        }
        return head + "Content-Transfer-Encoding: base64\n\n" + picture(node.id) + "\n";
      }
      case Kind::File:
        m_leaves.emplace_back(node.id, "F" + n);
        return "Content-Type: application/pdf\nContent-Disposition: " +
               std::string(node.attached ? "attachment" : "inline") + "; filename=doc" + n +
               ".pdf\n\nFICHIER" + n + "\n";
      case Kind::Mail:
        // A forwarded mail whose texts are its own: they would show as "T" if they spilled.
        m_leaves.emplace_back(node.id, "M" + n);
        return "Content-Type: message/rfc822\nContent-Disposition: inline\n\nFrom: c@d\n"
               "Subject: MAIL" +
               n + "\nContent-Type: multipart/mixed; boundary=in" + n + "\n\n--in" + n +
               "\nContent-Type: text/plain\n\ntexte9" + n + "fin\n--in" + n +
               "\nContent-Type: text/html\n\n<p>texte8" + n + "fin</p>\n--in" + n + "--\n";
      case Kind::NamedText:
        m_leaves.emplace_back(node.id, "N" + n);
        return "Content-Type: text/plain\nContent-Disposition: attachment; filename=note" + n +
               ".txt\n\nNOTE" + n + "\n";
      default:
        break;
    }
    const std::string boundary = "b" + std::to_string(++m_count);
    const char* subtype = node.kind == Kind::Mixed         ? "mixed"
                          : node.kind == Kind::Alternative ? "alternative"
                                                           : "related";
    std::string out =
        "Content-Type: multipart/" + std::string(subtype) + "; boundary=" + boundary + "\n\n";
    for (Node& child : node.children) out += "--" + boundary + "\n" + write(child);
    return out + "--" + boundary + "--\n";
  }

  bool shown_by_name(const std::string& token) const {
    for (const Node* image : m_images) {
      if ("I" + std::to_string(image->id) == token) return image->named_by != nullptr;
    }
    return false;
  }

  bool holds_html(const Node& node) const {
    if (node.kind == Kind::Html) return true;
    return std::any_of(node.children.begin(), node.children.end(),
                       [&](const Node& child) { return holds_html(child); });
  }

  // What a person sees, in order.
  void read(const Node& node, bool first = true, bool in_related = false) {
    const std::string n = std::to_string(node.id);
    switch (node.kind) {
      case Kind::Plain:
        m_seen.push_back("T" + n);
        ++m_items;
        return;
      case Kind::Html:
        m_seen.push_back("T" + n);
        ++m_items;
        for (int image : node.names) m_seen.push_back("I" + std::to_string(image));
        return;
      case Kind::Image:
        // A picture stands in the body unless it is attached, or kept for the related page.
        if (node.attached || (in_related && !first)) return;
        ++m_items;
        if (!node.named_by) m_seen.push_back("I" + n);
        return;
      case Kind::File:
      case Kind::NamedText:
      case Kind::Mail:
        return;
      case Kind::Mixed:
        for (const Node& child : node.children) read(child, &child == &node.children[0]);
        return;
      case Kind::Alternative:
        read(holds_html(node.children[1]) ? node.children[1] : node.children[0]);
        return;
      case Kind::Related:
        for (const Node& child : node.children) read(child, &child == &node.children[0], true);
        return;
    }
  }

  std::mt19937 m_random;
  Node m_root{Kind::Mixed};
  int m_count = 0;
  std::string m_raw;
  std::vector<Node*> m_htmls;
  std::vector<Node*> m_images;
  std::vector<std::pair<int, std::string>> m_leaves;  // in the order written
  std::vector<std::string> m_seen;
  std::vector<std::string> m_listed;
  int m_items = 0;
};

TEST(BodyParts, DrawnStructuresShowWhatAReaderSees) {
  // How often the drawing reaches what matters: a text after a picture, several texts, a
  // picture shown by reference, a body text listed before (an index kept, not listed).
  int text_after_picture = 0, several_texts = 0, by_reference = 0, kept_index = 0;
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    BodyModel model(seed);
    model.draw();
    const std::string& raw = model.raw();
    const MessageView view = build_message_view(raw);
    ASSERT_EQ(seen_in(view.html), model.seen()) << "seed " << seed << "\n"
                                                << raw << "\n"
                                                << view.html;
    const ReplyContext reply = build_reply_context("reply", "me@example.org", raw);
    ASSERT_EQ(seen_in(reply.quoteHtml), model.quoted()) << "seed " << seed << "\n" << raw;
    // What the list shows, by the bytes each index opens.
    const mime::Message message = parse(raw);
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < view.attachments.size(); ++i) {
      if (view.attachments[i].inBody) continue;
      const std::string bytes = attachment_of(message, i).bytes;
      listed.push_back(
          bytes.starts_with("PIX")  ? "I" + bytes.substr(3, bytes.size() - 4)
          : bytes.starts_with("FI") ? "F" + bytes.substr(7)
          : bytes.starts_with("NO") ? "N" + bytes.substr(4)
          : bytes.starts_with("Fr")
              ? "M" + bytes.substr(bytes.find("MAIL") + 4,
                                   bytes.find('\n', bytes.find("MAIL")) - bytes.find("MAIL") - 4)
              : "?" + bytes);
    }
    ASSERT_EQ(listed, model.listed()) << "seed " << seed << "\n" << raw;

    const auto& seen = model.seen();
    const auto texts = std::count_if(seen.begin(), seen.end(), [](auto& t) { return t[0] == 'T'; });
    several_texts += texts >= 2;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      if (seen[i][0] == 'T' && seen[i - 1][0] == 'I') {
        ++text_after_picture;
        break;
      }
    }
    by_reference += raw.find("cid:") != std::string::npos;
    kept_index += std::any_of(view.attachments.begin(), view.attachments.end(),
                              [](const AttachmentInfo& info) { return info.inBody; });
  }
  EXPECT_GT(text_after_picture, 250);
  EXPECT_GT(several_texts, 350);
  EXPECT_GT(by_reference, 300);
  EXPECT_GT(kept_index, 400);
}

}  // namespace
}  // namespace ovmail::message
