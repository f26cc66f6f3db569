// A scripted MCP server for tests: line-delimited JSON-RPC on its standard streams. Its
// arguments choose how it misbehaves:
//   --name N --version V       what the handshake answers
//   --tools a,b,c              its tools (default "echo"); --odd-tools adds malformed entries
//   --page-size N              tools in pages of N, linked by cursors
//   --endless                  every page names a next cursor (an empty one)
//   --fail-list                tools/list answers with an error
//   --fail-list-with M         the same, with M as the error's message
//   --never-answer M           requests of method M stay unanswered
//   --init-error-null          "initialize" answers with "error": null
//   --exit-after-list C        exits with code C once the first listing is answered (with
//                              --bulk: its last page)
//   --noise                    blank, plain, array, CR LF and ignorable response lines
//   --ask                      requests (ping, roots/list, unknown) and log notifications
//   --list-changed             announces a changed tool list once, then lists one tool more
//   --hold-first-list FIFO     the same, but holds its answer to the first listing: answers
//                              the next listing first, then, once a writer has opened and
//                              closed FIFO, the held one with the old list
//   --ignore-eof               keeps running after its standard input ends
//   --child                    starts a child in its group; "child <pid>" on stderr
//   --escaped-child            starts a child in a session of its own; "escaped <pid>" on stderr
//   --stderr-flood N           one stderr line of N bytes at start
//   --fds                      "fds <list>" of its open descriptors on stderr at start
//   --tail                     at the end of input, a last line without LF on both streams
//   --exit-code C              exit code at the end of input
//   --stall                    after a request "stall", reads nothing more (and ignores the end)
//   --long-stdout N            one stdout line of N bytes at start
//   --bulk N,B                 endless pages of N tools, each described in B bytes
//   --bulk-pages P             with --bulk: each listing ends after its P-th page
//   --big-messages N,B         once initialized, N log notifications of B bytes of data each,
//                              a string and an object by turns, then "sent" on stderr
//   --big-array N              once initialized, a log notification at level "notice" whose
//                              data is an array of a string of 3000 "é" and N ones, then one
//                              at level "info" with the data "sent"
//   --hold P,FIFO              writes half of bulk page P (from 1), says "holding" on stderr,
//                              and writes the rest once a writer has opened and closed FIFO
// Its tools/call answers by tool name, every result echoing the call's arguments:
//   echo        a text result that also carries the request line exactly as it came
//   tool-error  a result with "isError": true
//   rpc-error   a JSON-RPC error with a message; rpc-error-bare one without
//   no-result   an answer with neither result nor error
//   exit        exits with code 3 without answering
//   hold        no answer until a "release" call, which is answered first, then the held
//               calls, the latest first
//   never       never answered
//   sleep       answers after arguments.ms milliseconds
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

struct Options {
  std::string name = "fake-mcp", version = "1.0.0";
  std::vector<std::string> tools{"echo"};
  bool odd_tools = false;
  std::size_t page_size = 0;
  bool endless = false, fail_list = false, init_error_null = false, noise = false, ask = false;
  bool list_changed = false, ignore_eof = false, child = false, fds = false, tail = false;
  bool escaped_child = false;
  std::string list_error = "listing broke";
  std::string never_answer;
  int exit_after_list = -1, exit_code = 0;
  std::size_t stderr_flood = 0, long_stdout = 0;
  bool stall = false;
  std::size_t bulk_tools = 0, bulk_bytes = 0, bulk_last_page = 0;
  std::size_t big_messages = 0, big_bytes = 0, big_array = 0;
  std::size_t hold_page = 0;
  std::string hold_fifo;
  std::string hold_first_list;
};

void out(const json& j) { std::cout << j.dump() << "\n" << std::flush; }

json text_result(const std::string& text, const json& args) {
  return {{"arguments", args}, {"content", json::array({json{{"type", "text"}, {"text", text}}})}};
}
void raw(const std::string& s) { std::cout << s << std::flush; }

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

json tool(const std::string& name) {
  return {{"name", name}, {"description", "Tool " + name}, {"inputSchema", {{"type", "object"}}}};
}

// Blocks until the test opens the FIFO's other end; its close is the release.
void wait_for_release(const std::string& fifo) {
  int fd = ::open(fifo.c_str(), O_RDONLY);
  char c;
  while (fd >= 0 && ::read(fd, &c, 1) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

[[noreturn]] void idle_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--name")
      o.name = next();
    else if (a == "--version")
      o.version = next();
    else if (a == "--tools")
      o.tools = split(next());
    else if (a == "--odd-tools")
      o.odd_tools = true;
    else if (a == "--page-size")
      o.page_size = std::stoul(next());
    else if (a == "--endless")
      o.endless = true;
    else if (a == "--fail-list")
      o.fail_list = true;
    else if (a == "--fail-list-with") {
      o.fail_list = true;
      o.list_error = next();
    } else if (a == "--never-answer")
      o.never_answer = next();
    else if (a == "--init-error-null")
      o.init_error_null = true;
    else if (a == "--exit-after-list")
      o.exit_after_list = std::stoi(next());
    else if (a == "--noise")
      o.noise = true;
    else if (a == "--ask")
      o.ask = true;
    else if (a == "--list-changed")
      o.list_changed = true;
    else if (a == "--hold-first-list")
      o.hold_first_list = next();
    else if (a == "--ignore-eof")
      o.ignore_eof = true;
    else if (a == "--bulk") {
      auto parts = split(next());
      o.bulk_tools = std::stoul(parts.at(0));
      o.bulk_bytes = std::stoul(parts.at(1));
    } else if (a == "--bulk-pages")
      o.bulk_last_page = std::stoul(next());
    else if (a == "--big-messages") {
      auto parts = split(next());
      o.big_messages = std::stoul(parts.at(0));
      o.big_bytes = std::stoul(parts.at(1));
    } else if (a == "--big-array") {
      o.big_array = std::stoul(next());
    } else if (a == "--hold") {
      auto parts = split(next());
      o.hold_page = std::stoul(parts.at(0));
      o.hold_fifo = parts.at(1);
    } else if (a == "--child")
      o.child = true;
    else if (a == "--escaped-child")
      o.escaped_child = true;
    else if (a == "--stderr-flood")
      o.stderr_flood = std::stoul(next());
    else if (a == "--fds")
      o.fds = true;
    else if (a == "--tail")
      o.tail = true;
    else if (a == "--exit-code")
      o.exit_code = std::stoi(next());
    else if (a == "--stall")
      o.stall = true;
    else if (a == "--long-stdout")
      o.long_stdout = std::stoul(next());
  }
  if (o.fds) {
    std::string list;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      int own = ::dirfd(d);
      std::vector<int> fds;
      while (auto* e = ::readdir(d))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.push_back(std::atoi(e->d_name));
      ::closedir(d);
      std::sort(fds.begin(), fds.end());
      for (int fd : fds) list += (list.empty() ? "" : ",") + std::to_string(fd);
    }
    std::cerr << "fds " << list << "\n" << std::flush;
  }
  if (o.child) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(0);
      ::close(1);
      idle_forever();
    }
    std::cerr << "child " << pid << "\n" << std::flush;
  }
  if (o.escaped_child) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      for (int fd : {0, 1, 2}) ::close(fd);
      idle_forever();
    }
    std::cerr << "escaped " << pid << "\n" << std::flush;
  }
  if (o.stderr_flood) std::cerr << std::string(o.stderr_flood, 'x') << "\n" << std::flush;
  if (o.long_stdout) raw(std::string(o.long_stdout, 'y') + "\n");

  std::vector<std::string> tools = o.tools;
  bool listed_once = false;
  std::optional<json> held_listing;  // the id of a held first listing
  std::size_t bulk_pages = 0, listing_page = 0;
  std::vector<std::pair<json, json>> held;  // id and arguments of each held call
  std::string line;
  while (std::getline(std::cin, line)) {
    json msg = json::parse(line, nullptr, false);
    if (!msg.is_object()) continue;
    std::string method = msg.value("method", "");
    if (!msg.contains("id")) {
      if (method == "notifications/initialized" && o.big_messages) {
        const std::string data(o.big_bytes, 'm');
        for (std::size_t k = 0; k < o.big_messages; ++k) {
          json params = {{"level", "info"}};
          params["data"] = k % 2 == 0 ? json(data) : json{{"blob", data}};
          out({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", std::move(params)}});
        }
        std::cerr << "sent\n" << std::flush;
      }
      if (method == "notifications/initialized" && o.big_array) {
        std::string e_acute;
        for (int k = 0; k < 3000; ++k) e_acute += "\u00e9";
        std::string data = json(e_acute).dump();
        data.reserve(data.size() + 2 * o.big_array + 2);
        for (std::size_t k = 0; k < o.big_array; ++k) data += ",1";
        raw(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":[)" + data +
            R"(],"level":"notice"}})" + "\n");
        out({{"jsonrpc", "2.0"},
             {"method", "notifications/message"},
             {"params", {{"level", "info"}, {"data", "sent"}}}});
      }
      if (method == "notifications/initialized" && o.ask) {
        out({{"jsonrpc", "2.0"}, {"id", 100}, {"method", "ping"}});
        out({{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "roots/list"}});
        out({{"jsonrpc", "2.0"},
             {"id", "s1"},
             {"method", "sampling/createMessage"},
             {"params", json::object()}});
        out({{"jsonrpc", "2.0"}, {"method", "notifications/message"}});
        out({{"jsonrpc", "2.0"},
             {"method", "notifications/message"},
             {"params", {{"level", "warning"}, {"data", {{"b", 1}, {"a", "x"}}}}}});
      }
      continue;
    }
    if (!msg.contains("method")) continue;  // an answer to one of our requests
    json id = msg["id"];
    if (method == o.never_answer) continue;
    if (method == "stall" && o.stall) idle_forever();
    if (method == "initialize") {
      if (o.noise) {
        raw("\n   \nplain words\n[1,2]\n");
        out({{"jsonrpc", "2.0"}, {"id", "1"}, {"result", {{"wrong", "string id"}}}});
        out({{"jsonrpc", "2.0"}, {"id", -1}, {"result", {{"wrong", "negative id"}}}});
        out({{"jsonrpc", "2.0"}, {"id", 1.5}, {"result", {{"wrong", "fraction"}}}});
      }
      json answer = {{"jsonrpc", "2.0"},
                     {"id", id},
                     {"result",
                      {{"protocolVersion", "2025-06-18"},
                       {"capabilities", {{"tools", {{"listChanged", true}}}}},
                       {"serverInfo", {{"name", o.name}, {"version", o.version}}}}}};
      if (o.init_error_null) answer["error"] = nullptr;
      if (o.noise)
        raw(answer.dump() + "\r\n");
      else
        out(answer);
      continue;
    }
    if (method == "tools/list") {
      if (o.fail_list) {
        out({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", o.list_error}}}});
        continue;
      }
      if (o.bulk_tools > 0) {
        json list = json::array();
        for (std::size_t k = 0; k < o.bulk_tools; ++k)
          list.push_back(
              {{"name", "t" + std::to_string(k)}, {"description", std::string(o.bulk_bytes, 'd')}});
        const bool first = !msg["params"].is_object() || !msg["params"].contains("cursor");
        listing_page = first ? 1 : listing_page + 1;
        json result = {{"tools", list}};
        if (o.bulk_last_page == 0 || listing_page < o.bulk_last_page) result["nextCursor"] = "";
        std::string page = json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump() + "\n";
        if (++bulk_pages == o.hold_page) {
          raw(page.substr(0, page.size() / 2));
          std::cerr << "holding\n" << std::flush;
          wait_for_release(o.hold_fifo);
          page.erase(0, page.size() / 2);
        }
        raw(page);
        if (!result.contains("nextCursor") && o.exit_after_list >= 0) std::exit(o.exit_after_list);
        continue;
      }
      if (!o.hold_first_list.empty() && !listed_once) {
        listed_once = true;
        held_listing = id;
        out({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
        continue;
      }
      json params = msg.value("params", json::object());
      std::size_t start = 0;
      if (params.contains("cursor") && params["cursor"].is_string() && !o.endless)
        start = std::stoul(params["cursor"].get<std::string>());
      json list = json::array();
      std::size_t end = o.page_size ? std::min(tools.size(), start + o.page_size) : tools.size();
      if (o.endless) {
        list.push_back(tool("p"));
      } else {
        for (std::size_t k = start; k < end; ++k) list.push_back(tool(tools[k]));
        if (o.odd_tools && start == 0) {
          list.push_back({{"name", 5}});
          list.push_back("not an object");
          list.push_back({{"name", "bare"}, {"description", 5}, {"inputSchema", nullptr}});
        }
      }
      json result = {{"tools", list}};
      if (o.endless)
        result["nextCursor"] = "";
      else if (end < tools.size())
        result["nextCursor"] = std::to_string(end);
      if (held_listing) {
        json newer = list;
        newer.push_back(tool("late"));
        out({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"tools", newer}}}});
        wait_for_release(o.hold_first_list);
        out({{"jsonrpc", "2.0"}, {"id", *held_listing}, {"result", result}});
        held_listing.reset();
        continue;
      }
      out({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
      if (!listed_once) {
        listed_once = true;
        if (o.exit_after_list >= 0) std::exit(o.exit_after_list);
        if (o.list_changed) {
          tools.push_back("late");
          out({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
        }
      }
      continue;
    }
    if (method == "tools/call") {
      json params = msg.value("params", json::object());
      std::string name = params.value("name", "");
      json args = params.value("arguments", json());
      auto answer = [&](json result) {
        out({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
      };
      if (name == "echo") {
        json result = text_result(args.dump(), args);
        result["line"] = line;
        answer(result);
      } else if (name == "tool-error") {
        json result = text_result("it broke", args);
        result["isError"] = true;
        answer(result);
      } else if (name == "rpc-error") {
        out({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", "tool broke"}}}});
      } else if (name == "rpc-error-bare") {
        out({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}}}});
      } else if (name == "no-result") {
        out({{"jsonrpc", "2.0"}, {"id", id}});
      } else if (name == "exit") {
        std::exit(3);
      } else if (name == "hold") {
        held.emplace_back(id, args);
      } else if (name == "release") {
        answer(text_result("released", args));
        for (auto it = held.rbegin(); it != held.rend(); ++it)
          out({{"jsonrpc", "2.0"}, {"id", it->first}, {"result", text_result("held", it->second)}});
        held.clear();
      } else if (name == "never") {
      } else if (name == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(args.is_object() ? args.value("ms", 0) : 0));
        answer(text_result("slept", args));
      } else {
        out({{"jsonrpc", "2.0"},
             {"id", id},
             {"error", {{"code", -32602}, {"message", "Unknown tool: " + name}}}});
      }
      continue;
    }
    out({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "no such method"}}}});
  }
  if (o.tail) {
    raw("tail words");
    std::cerr << "  tail err" << std::flush;
  }
  if (o.ignore_eof) idle_forever();
  return o.exit_code;
}
