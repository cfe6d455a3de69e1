// The HTTP client against the scripted fake server: what goes on the wire, answers read whole
// or streamed, caps, deadlines, stops, TLS refusals and redirects.
#include "net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "net/framers.h"
#include "support/fake_http_server.h"
#include "support/fake_imap_server.h"
#include "support/wait_limit.h"

namespace ovmail::net {

// Google Test finds this printer by argument-dependent lookup, so it must sit in ovmail::net
// itself and not in the anonymous namespace below; failed EXPECT_EQ checks on HttpError then print
// the kind as its number followed by the text.
void PrintTo(const HttpError& error, std::ostream* out) {
  *out << "kind " << static_cast<int>(error.kind) << ": " << error.text;
}

namespace {

using testsupport::FakeHttpAnswer;
using testsupport::FakeHttpOptions;
using testsupport::FakeHttpServer;
using testsupport::HttpPiece;
using testsupport::RecordedRequest;
using namespace std::chrono_literals;
using Kind = HttpError::Kind;

// Builds a request with no headers and an empty body; the braces follow the order method, URL,
// headers, body that every request literal in this file uses.
HttpRequest get(std::string url) { return {"GET", std::move(url), {}, {}}; }

// Prints a missing error as "(none)", so every assertion message can show something.
std::string error_text(const std::optional<HttpError>& error) {
  return error ? error->text : "(none)";
}

TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheAnswer) {
  // The answer's X-Seen header echoes the method the server received, so each case can check it
  // from the response as well as from the recorded request.
  FakeHttpServer server([](const RecordedRequest& request) {
    FakeHttpAnswer answer = FakeHttpAnswer::text(201, "{\"ok\":true}");
    answer.reason = "Created";
    answer.headers.emplace_back("X-Seen", request.method);
    return answer;
  });
  struct Case {
    HttpRequest request;
    std::string body_seen;
    std::string answer_body;
  };
  const std::string long_body(200'000, 'b');  // past the size that would ask for 100-continue
  const std::vector<Case> cases = {
      {{"POST",
        server.url("/v1/messages?x=1"),
        {{"x-api-key", "k-123"}, {"Content-Type", "application/json"}},
        "{\"a\":1}"},
       "{\"a\":1}",
       "{\"ok\":true}"},
      {{"POST", server.url("/big"), {}, long_body}, long_body, "{\"ok\":true}"},
      {{"GET", server.url("/feed.json"), {{"Accept", "*/*"}}, ""}, "", "{\"ok\":true}"},
      {{"HEAD", server.url("/head"), {}, ""}, "", ""},
  };
  for (const Case& c : cases) {
    // Empty braces mean default HttpOptions, and every case must succeed with them.
    const HttpResponse response = http_fetch(c.request, {});
    ASSERT_FALSE(response.error) << c.request.url << ": " << error_text(response.error);
    EXPECT_EQ(response.head.status, 201);
    EXPECT_EQ(response.head.reason, "Created");
    // The server sends "X-Seen" but the lookup is in lower case, so the test expects header names
    // to match regardless of case.
    EXPECT_EQ(response.head.header("x-seen"), c.request.method);
    // The HEAD case expects an empty body, although the handler builds the same text answer for
    // every method.
    EXPECT_EQ(response.body, c.answer_body) << c.request.method;
  }
  // The fake records requests in arrival order, and the fetches above run one after another, so
  // the i-th record pairs with the i-th case.
  const std::vector<RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const HttpRequest& sent = cases[i].request;
    EXPECT_EQ(seen[i].method, sent.method);
    // Rebuilding a full URL from the recorded target checks that the path and the query, such as
    // ?x=1, went out unchanged.
    EXPECT_EQ(server.url(seen[i].target), sent.url);
    EXPECT_EQ(seen[i].body, cases[i].body_seen) << sent.method;
    for (const HttpHeader& header : sent.headers) {
      EXPECT_EQ(seen[i].header(header.name), header.value) << header.name;
    }
    // No request, not even the 200,000-byte one, may carry an Expect header, so none of them
    // depends on a 100 Continue from the server.
    EXPECT_FALSE(seen[i].header("expect")) << sent.url;
  }
}

TEST(HttpClient, RequestsThatCannotBeSentAreRefusedBeforeConnecting) {
  // Each case breaks one rule: a header value holding CR LF that would start a second header line,
  // a header name with a space, a space in the path, a blank address, schemes such as ftp and
  // file, and a method with a space.
  FakeHttpServer server(FakeHttpAnswer::text(200, "{}"));
  struct Case {
    HttpRequest request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"GET", server.url("/"), {{"Authorization", "Bearer k\r\nX-Evil: 1"}}, ""},
       "en-tête « Authorization » invalide"},
      {{"GET", server.url("/"), {{"Bad Name", "v"}}, ""}, "en-tête « Bad Name » invalide"},
      {{"GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/a b", {}, ""},
       "adresse invalide : « https://127.0.0.1:" + std::to_string(server.port()) + "/a b »"},
      {get(" "), "adresse manquante"},
      {get("ftp://127.0.0.1/file"), "adresse invalide : « ftp://127.0.0.1/file »"},
      {get("file:///etc/passwd"), "adresse invalide : « file:///etc/passwd »"},
      {{"GE T", server.url("/"), {}, ""}, "méthode HTTP invalide"},
  };
  for (const Case& c : cases) {
    const HttpResponse response = http_fetch(c.request, {});
    ASSERT_TRUE(response.error) << c.error;
    EXPECT_EQ(response.error->kind, Kind::InvalidRequest) << c.error;
    EXPECT_EQ(response.error->text, c.error);
  }
  // No case may even open a connection, so all these checks run before the client connects.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, StreamsTheBodyAsItArrives) {
  FakeHttpAnswer answer;
  answer.headers = {{"Content-Type", "text/event-stream"}};
  // Chunked framing with 30 ms pauses delivers the body in several pieces, so the framer has to
  // carry a partial field, a partial "é" and a lone CR from one piece to the next.
  answer.framing = FakeHttpAnswer::Framing::Chunked;
  // The event is cut inside a field, inside "é" and between CR and LF.
  answer.body = {{"event: delta\r\nda", 0ms},
                 {"ta: Bonjour l\xC3", 30ms},
                 {"\xA9t\xC3\xA9\r", 30ms},
                 {"\n\r\n", 30ms},
                 {"data: fin\n\n", 30ms}};
  FakeHttpServer server(answer);
  std::vector<std::string> seen;
  SseFramer framer(1024);
  HttpStreamHandlers handlers;
  // The head handler runs before any body bytes, which is why the status and content type come
  // first in seen.
  handlers.head = [&](const HttpHead& head) {
    seen.push_back("head " + std::to_string(head.status) + " " +
                   head.header("content-type").value_or(""));
    return std::optional<HttpError>();
  };
  handlers.body = [&](std::string_view bytes) {
    return framer.feed(bytes, [&](const SseEvent& event) {
      seen.push_back(event.type + ": " + event.data);
      return std::optional<HttpError>();
    });
  };
  // http_stream returns only an error, if there is one; the body reaches the caller solely through
  // the handlers, here by way of the SSE framer.
  const auto failure = http_stream({"POST", server.url("/stream"), {}, "{}"}, {}, handlers);
  ASSERT_FALSE(failure) << error_text(failure);
  // The first event's data comes out whole, with "é" rejoined from bytes split across pieces, and
  // the second event has no event field, so it takes the type message.
  EXPECT_EQ(seen, (std::vector<std::string>{"head 200 text/event-stream",
                                            "delta: Bonjour l\xC3\xA9t\xC3\xA9", "message: fin"}));
}

TEST(HttpClient, StatusTextsCarryTheServersOwnMessage) {
  struct Case {
    FakeHttpAnswer answer;
    std::string text;
  };
  const auto with_reason = [](FakeHttpAnswer answer, std::string reason) {
    answer.reason = std::move(reason);
    return answer;
  };
  // The detail comes from a JSON error.message or a plain error string, whose escaped newline
  // becomes a space (hence the two spaces), or from the first line of plain text, never from HTML;
  // long text stops after 200 characters with an ellipsis, and an empty reason drops the
  // parentheses.
  const std::vector<Case> cases = {
      {with_reason(FakeHttpAnswer::text(404, "{\"error\":{\"message\":\"model not found\"}}"),
                   "Not Found"),
       "le serveur a répondu 404 (Not Found) : model not found"},
      {with_reason(FakeHttpAnswer::text(400, "{\"error\":\"bad \\nrequest\"}"), "Bad Request"),
       "le serveur a répondu 400 (Bad Request) : bad  request"},
      {with_reason(FakeHttpAnswer::text(503, "Maintenance until 3 am\nsecond line", "text/plain"),
                   "Service Unavailable"),
       "le serveur a répondu 503 (Service Unavailable) : Maintenance until 3 am"},
      {with_reason(FakeHttpAnswer::text(502, "<html>proxy error</html>", "text/html"),
                   "Bad Gateway"),
       "le serveur a répondu 502 (Bad Gateway)"},
      {with_reason(FakeHttpAnswer::text(500, std::string(5000, 'x'), "text/plain"), ""),
       "le serveur a répondu 500 : " + std::string(200, 'x') + "…"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server(c.answer);
    const HttpResponse response = http_fetch(get(server.url("/")), {});
    // A 4xx or 5xx answer still leaves response.error empty, so only the status and the body show
    // it.
    ASSERT_FALSE(response.error) << error_text(response.error);
    EXPECT_EQ(response.head.status, c.answer.status);
    EXPECT_EQ(http_status_text(response.head, response.body), c.text);
  }
}

TEST(HttpClient, BodiesAndFramesPastTheirCapsEndTheTransfer) {
  FakeHttpAnswer endless;
  endless.framing = FakeHttpAnswer::Framing::Chunked;
  // The fake repeats this 4096-byte chunk without end, so only a cap can end the transfer.
  endless.endless = HttpPiece{std::string(4096, 'x'), 0ms};
  FakeHttpServer server(endless);

  HttpOptions capped;
  capped.max_body = 100'000;
  const HttpResponse response = http_fetch(get(server.url("/")), capped);
  ASSERT_TRUE(response.error);
  // The error names the cap, and the body that is kept never exceeds it, even though 4096-byte
  // chunks do not divide 100,000 evenly.
  EXPECT_EQ(*response.error,
            (HttpError{Kind::TooLarge, "réponse trop longue (plus de 100000 octets)"}));
  EXPECT_LE(response.body.size(), 100'000u);

  // Without a body cap, the line's cap ends an endless line.
  HttpOptions uncapped;
  // Zero turns the body cap off, so the LineFramer's 50,000-byte cap, returned as an error from
  // the body handler, is the only thing that can end the transfer.
  uncapped.max_body = 0;
  LineFramer lines(50'000);
  HttpStreamHandlers handlers;
  handlers.body = [&](std::string_view bytes) {
    return lines.feed(bytes, [](std::string_view) { return std::optional<HttpError>(); });
  };
  const auto failure = http_stream(get(server.url("/")), uncapped, handlers);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, Kind::TooLarge);
  // The server has to see its connections close, which shows that the client drops the connection
  // once the framer fails.
  EXPECT_TRUE(server.wait_until_closed(2));

  // A body announced past the cap is refused from the head, before any byte of it is taken.
  FakeHttpAnswer announced;
  // The announced length is far past the 100,000-byte cap while the fake keeps sending, so taking
  // zero bytes means the refusal rests on the header alone.
  announced.headers = {{"Content-Length", "10737418240"}};
  announced.body = {{"x", 0ms}};
  announced.endless = HttpPiece{std::string(4096, 'x'), 0ms};
  FakeHttpServer huge(announced);
  std::size_t taken = 0;
  bool head_seen = false;
  HttpStreamHandlers counting;
  counting.head = [&](const HttpHead&) {
    head_seen = true;
    return std::optional<HttpError>();
  };
  counting.body = [&](std::string_view bytes) {
    taken += bytes.size();
    return std::optional<HttpError>();
  };
  EXPECT_EQ(http_stream(get(huge.url("/")), capped, counting),
            (HttpError{Kind::TooLarge, "réponse trop longue (plus de 100000 octets)"}));
  EXPECT_EQ(taken, 0u);
  // Neither handler runs: the refusal comes before the head is handed over, not only before the
  // body.
  EXPECT_FALSE(head_seen);
}

TEST(HttpClient, FailuresAreToldApartByKind) {
  // Each server fails at a different stage: the silent port never completes TCP, mute accepts TCP
  // but never TLS, no_answer takes the request but never answers, trickle sends a tick every 200
  // ms, cut_short closes before its body ends, and clear_text does not speak TLS.
  testsupport::SilentPort silent;
  FakeHttpOptions mute_options;
  mute_options.mute = true;
  FakeHttpServer mute(FakeHttpAnswer{}, mute_options);  // takes TCP, never answers TLS
  FakeHttpAnswer silent_answer;
  silent_answer.silent = true;
  FakeHttpServer no_answer(silent_answer);
  FakeHttpAnswer slow;
  slow.framing = FakeHttpAnswer::Framing::Chunked;
  slow.endless = HttpPiece{"data: tick\n\n", 200ms};
  FakeHttpServer trickle(slow);
  FakeHttpAnswer cut = FakeHttpAnswer::text(200, "partial");
  cut.cut_short = true;
  FakeHttpServer cut_short(cut);
  FakeHttpOptions plain;
  plain.tls = false;
  FakeHttpServer clear_text(FakeHttpAnswer::text(200, "{}"), plain);

  // refused_port gives a port whose connections are refused, and a .invalid name never resolves;
  // these give the Refused and NotFound kinds.
  const std::uint16_t refused = testsupport::refused_port();
  const std::string port = std::to_string(refused);
  // Each case races only the deadline it is about: a busy machine may take long to connect.
  HttpOptions quick;
  quick.connect_timeout = 10s;
  quick.stall_timeout = 1s;
  HttpOptions connecting = quick;
  // Only the connect deadline is short here, for the two cases that stall before TCP or TLS
  // completes; the message writes it as "0,5 s", with a decimal comma.
  connecting.connect_timeout = 500ms;
  HttpOptions bounded = quick;
  bounded.total_timeout = 1500ms;
  // Only the total bound may end that row, however slow a loaded machine makes the first tick.
  bounded.stall_timeout = 10s;
  struct Case {
    std::string name;
    HttpRequest request;
    HttpOptions options;
    HttpError error;
  };
  const std::vector<Case> cases = {
      {"refused",
       get("https://127.0.0.1:" + port + "/"),
       quick,
       {Kind::Refused, "connexion à 127.0.0.1:" + port + " refusée"}},
      {"unknown host",
       get("https://no-such-host.invalid/"),
       quick,
       {Kind::NotFound, "serveur no-such-host.invalid introuvable"}},
      {"no TCP answer",
       get("https://127.0.0.1:" + std::to_string(silent.port()) + "/"),
       connecting,
       {Kind::TimedOut, "127.0.0.1:" + std::to_string(silent.port()) +
                            " ne répond pas (délai de connexion de 0,5 s dépassé)"}},
      {"no TLS answer",
       get(mute.url("/")),
       connecting,
       {Kind::TimedOut, "127.0.0.1:" + std::to_string(mute.port()) +
                            " ne répond pas (délai de connexion de 0,5 s dépassé)"}},
      {"no HTTP answer",
       get(no_answer.url("/")),
       quick,
       {Kind::TimedOut, "le serveur ne répond plus (rien reçu depuis 1 s)"}},
      {"total bound",
       get(trickle.url("/")),
       bounded,
       {Kind::TimedOut, "délai de 1,5 s dépassé pour la requête"}},
      {"cut short",
       get(cut_short.url("/")),
       quick,
       {Kind::Interrupted, "réponse incomplète : connexion interrompue"}},
      {"TLS to a clear-text server",
       get("https://127.0.0.1:" + std::to_string(clear_text.port()) + "/"),
       quick,
       {Kind::Tls, "échec de la négociation TLS avec 127.0.0.1"}},
  };
  for (const Case& c : cases) {
    // Each case must fail with exactly this kind and text, so the kind alone separates a refusal,
    // an unknown name, the three deadlines, a cut connection and a TLS failure.
    const HttpResponse response = http_fetch(c.request, c.options);
    ASSERT_TRUE(response.error) << c.name;
    EXPECT_EQ(*response.error, c.error) << c.name;
  }
}

TEST(HttpClient, CertificatesAreVerified) {
  struct Case {
    std::string name;
    FakeHttpOptions options;
    std::string url_host;
    std::string error;
  };
  FakeHttpOptions wrong_name;
  wrong_name.certificate_names = {"mail.example.org"};
  FakeHttpOptions untrusted;
  untrusted.untrusted = true;
  const std::vector<Case> cases = {
      {"wrong name", wrong_name, "127.0.0.1",
       "certificat de 127.0.0.1 refusé : il est établi pour un autre nom"},
      {"wrong name, by name", wrong_name, "localhost",
       "certificat de localhost refusé : il est établi pour un autre nom"},
      {"untrusted authority", untrusted, "127.0.0.1",
       "certificat de 127.0.0.1 refusé : autorité de certification inconnue"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server(FakeHttpAnswer::text(200, "{}"), c.options);
    const HttpResponse response = http_fetch(
        {"POST", "https://" + c.url_host + ":" + std::to_string(server.port()) + "/", {}, "secret"},
        {});
    ASSERT_TRUE(response.error) << c.name;
    EXPECT_EQ(*response.error, (HttpError{Kind::Certificate, c.error})) << c.name;
    // The server records no request, so the POST body "secret" is never sent once a certificate is
    // refused.
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

TEST(HttpClient, AStopEndsTheTransferAtOnce) {
  struct Case {
    std::string name;
    FakeHttpAnswer answer;
    bool streams;  // the stop waits for the first piece, else for the request to be in
  };
  FakeHttpAnswer silent;
  silent.silent = true;
  FakeHttpAnswer streaming;
  streaming.framing = FakeHttpAnswer::Framing::Chunked;
  streaming.body = {{"data: one\n\n", 0ms}};
  // After the first piece the fake waits 5000 ms between pieces, far longer than the 2 s allowed
  // below for the close, so only the stop can end the transfer that quickly.
  streaming.endless = HttpPiece{"data: more\n\n", 5000ms};
  const std::vector<Case> cases = {{"waiting for the head", silent, false},
                                   {"between two pieces", streaming, true}};
  for (const Case& c : cases) {
    FakeHttpServer server(c.answer);
    std::stop_source stop;
    // Set just before the stop and checked after the call, to show that the error followed the
    // stop and did not come before it.
    std::atomic<bool> requested{false};
    std::promise<void> first_piece;
    bool streamed = false;
    HttpStreamHandlers handlers;
    handlers.body = [&](std::string_view) {
      // std::exchange returns the old value, so set_value runs on the first piece only; a second
      // call on the same promise would throw.
      if (!std::exchange(streamed, true)) first_piece.set_value();
      return std::optional<HttpError>();
    };
    // The stop comes once the request is in, or once the first piece is, whatever the time
    // that takes.
    std::jthread stopper([&] {
      // As a std::jthread, the stopper is joined when the iteration ends, before the server, the
      // promise and the flags it uses are destroyed.
      auto piece = first_piece.get_future();
      if (c.streams) testsupport::get_within("the first piece of the answer", piece);
      // Polls up to 1000 times, every 5 ms, until the request is recorded, so the stop lands after
      // the request is in.
      for (int i = 0; i < 1000 && server.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
      requested = true;
      stop.request_stop();
    });
    HttpOptions options;
    // A 60 s stall deadline keeps any timeout from ending the transfer before the stop does.
    options.stall_timeout = 60s;
    const auto error = http_stream(get(server.url("/")), options, handlers, stop.get_token());
    EXPECT_TRUE(requested) << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(*error, (HttpError{Kind::Stopped, "requête interrompue"})) << c.name;
    // The connection is gone at once, long before the server's own pause or deadline.
    EXPECT_TRUE(server.wait_until_closed(1, 2s)) << c.name;
  }
  // A stop made before the call sends nothing.
  FakeHttpServer server(FakeHttpAnswer::text(200, "{}"));
  std::stop_source stopped;
  stopped.request_stop();
  // A token that is already stopped yields Stopped, and the server records no request.
  EXPECT_EQ(http_fetch(get(server.url("/")), {}, stopped.get_token()).error->kind, Kind::Stopped);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndOnlyOnTheSameServer) {
  FakeHttpServer other(FakeHttpAnswer::text(200, "elsewhere"));
  const std::string other_url = other.url("/x");
  // Each redirecting path answers 302 with a body and a Location: a relative path on this server,
  // the other server by address or by name, or the same path again.
  FakeHttpServer server([&](const RecordedRequest& request) {
    FakeHttpAnswer answer;
    answer.status = 302;
    answer.reason = "Found";
    answer.framing = FakeHttpAnswer::Framing::Length;
    answer.body = {{"moved", 0ms}};
    if (request.target == "/same") {
      answer.headers = {{"Location", "/target"}};
    } else if (request.target == "/away") {
      answer.headers = {{"Location", other_url}};
    } else if (request.target == "/by-name") {
      answer.headers = {{"Location", "https://localhost:" + std::to_string(other.port()) + "/"}};
    } else if (request.target == "/loop") {
      answer.headers = {{"Location", "/loop"}};
    } else {
      answer = FakeHttpAnswer::text(200, "arrived " + request.method);
    }
    return answer;
  });
  HttpOptions follow;
  follow.redirects = Redirects::SameHost;
  struct Case {
    std::string path;
    HttpOptions options;
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/same", {}, 302, "moved", ""},
      {"/same", follow, 200, "arrived GET", ""},
      {"/away", follow, 0, "",
       "redirection vers un autre serveur refusée : « 127.0.0.1:" + std::to_string(other.port()) +
           " »"},
      {"/by-name", follow, 0, "",
       "redirection vers un autre serveur refusée : « localhost:" + std::to_string(other.port()) +
           " »"},
      {"/loop", follow, 0, "", "trop de redirections"},
  };
  for (const Case& c : cases) {
    const HttpResponse response = http_fetch({"POST", server.url(c.path), {}, "x"}, c.options);
    if (c.error.empty()) {
      ASSERT_FALSE(response.error) << c.path << ": " << error_text(response.error);
      EXPECT_EQ(response.head.status, c.status) << c.path;
      EXPECT_EQ(response.body, c.body) << c.path;
    } else {
      ASSERT_TRUE(response.error) << c.path;
      EXPECT_EQ(*response.error, (HttpError{Kind::Redirect, c.error})) << c.path;
    }
  }
  // No refused redirect ever reached the other server.
  EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace ovmail::net
