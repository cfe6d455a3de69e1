// ovm-testmail: the private test Dovecot for scripts (browser tests, benchmarks).
//
//   ovm-testmail start DIR [--hierarchy slash|inbox-dot] [--special-use NAME=\Flag]...
//       starts a server in DIR (made if missing) with a CA of its own and prints one JSON line:
//       {"port":N,"dir":"...","ca":"DIR/ca.pem","separator":"/"}; clients trust it through
//       SSL_CERT_FILE=DIR/ca.pem. The server keeps running until "stop".
//   ovm-testmail stop DIR
//   ovm-testmail user DIR NAME PASSWORD
//   ovm-testmail folder DIR USER PATH
//   ovm-testmail messages DIR USER FOLDER --count N [--date SECONDS] [--from ADDRESS]
//       [--subject TEXT] [--flags LETTERS]
//       N generated messages, one minute apart from SECONDS (default 1700000000), subjects
//       "TEXT 1".. "TEXT N" (default "Message")
//   ovm-testmail messages DIR USER FOLDER --eml FILE... [--flags LETTERS]
//       the given files, each dated by its modification time
// Messages are best added before the user's first login: their UIDs are then 1, 2, ...

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "support/dovecot.h"
#include "support/process.h"

using namespace ovmail::testsupport;

namespace {

int usage() {
  std::cerr << "usage: ovm-testmail start|stop|user|folder|messages DIR ... (see the source)\n";
  return 2;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

int start(const std::string& dir, const std::vector<std::string>& args) {
  DovecotOptions options;
  bool custom_special = false;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--hierarchy") {
      if (args[i + 1] == "inbox-dot") {
        options.hierarchy = Hierarchy::InboxDot;
      } else if (args[i + 1] != "slash") {
        return usage();
      }
    } else if (args[i] == "--special-use") {
      std::size_t equals = args[i + 1].find('=');
      if (equals == std::string::npos) return usage();
      if (!custom_special) options.special_use.clear();
      custom_special = true;
      options.special_use.push_back(
          {args[i + 1].substr(0, equals), args[i + 1].substr(equals + 1)});
    } else {
      return usage();
    }
  }
  if (args.size() % 2) return usage();
  Dovecot server = Dovecot::start_detached(dir, options);
  std::cout << "{\"port\":" << server.port() << ",\"dir\":" << json_string(server.dir().string())
            << ",\"ca\":" << json_string(server.ca_file().string()) << ",\"separator\":\""
            << server.separator() << "\"}" << std::endl;
  return 0;
}

int messages(Dovecot& server, const std::string& user, const std::string& folder,
             const std::vector<std::string>& args) {
  std::vector<MaildirMessage> list;
  std::string flags;
  std::int64_t date = 1700000000;
  std::string from = "Sender <sender@example.com>";
  std::string subject = "Message";
  long count = -1;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::invalid_argument("missing value after " + args[i]);
      return args[++i];
    };
    if (args[i] == "--count") {
      count = std::stol(value());
    } else if (args[i] == "--date") {
      date = std::stoll(value());
    } else if (args[i] == "--from") {
      from = value();
    } else if (args[i] == "--subject") {
      subject = value();
    } else if (args[i] == "--flags") {
      flags = value();
    } else if (args[i] == "--eml") {
      while (i + 1 < args.size() && !args[i + 1].starts_with("--")) files.push_back(args[++i]);
    } else {
      return usage();
    }
  }
  for (long n = 1; n <= count; ++n) {
    std::int64_t when = date + (n - 1) * 60;
    list.push_back({simple_message(from, user + "@example.com", subject + " " + std::to_string(n),
                                   "Body of message " + std::to_string(n), when),
                    when, flags});
  }
  for (const std::string& file : files) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) throw std::invalid_argument("cannot read " + file);
    list.push_back({read_file(file), info.st_mtime, flags});
  }
  server.add_messages(user, folder, list);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  const std::string& verb = args[0];
  const std::string& dir = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  try {
    if (verb == "start") return start(dir, rest);
    Dovecot server = Dovecot::attach(dir);
    if (verb == "stop" && rest.empty()) {
      server.stop();
      return 0;
    }
    if (verb == "user" && rest.size() == 2) {
      server.add_user(rest[0], rest[1]);
      return 0;
    }
    if (verb == "folder" && rest.size() == 2) {
      server.add_folder(rest[0], rest[1]);
      return 0;
    }
    if (verb == "messages" && rest.size() >= 2) {
      return messages(server, rest[0], rest[1], {rest.begin() + 2, rest.end()});
    }
    return usage();
  } catch (const std::exception& error) {
    std::cerr << "ovm-testmail: " << error.what() << "\n";
    return 1;
  }
}
