// A scripted Airdock runner for tests. It reads the start line from its standard input and
// acts on the plan it was sent: every top-level step whose settings hold "fake" does, in
// this order, what that object asks:
//   "startTo": path      writes the start line (as received, without its LF) to the file
//   "stderr": [texts]    each as a line on standard error; "stderrCount": n adds n lines
//   "childPidTo": path   starts a child that sleeps (its standard streams closed), and
//                        writes its pid to the file
//   "lines": [values]    each as a line on standard output: a string as it is, anything
//                        else as compact JSON
//   "waitAnswer": true   reads one line from standard input before going on; with
//                        "answerTo": path it writes that line to the file
//   "bench": {"lines": n, "steps": m, "bytes": b, "items": k}   n step lines over m steps,
//                        each with an output of b bytes (k such texts in an array when
//                        k is given), then a landing
//   "exit": code         exits at once with that code
// Then it reads its input to the end. A ground line makes it land ("status": "landed")
// and exit, unless a step said "ignoreGround": true: it then reports a step "ground".
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

using nlohmann::json;

bool ignore_ground = false;

void out_line(const std::string& text) {
  std::cout << text << "\n";
  std::cout.flush();
}

[[noreturn]] void land_and_exit() {
  out_line(R"({"type":"land","status":"landed","summary":"Grounded on request."})");
  std::_Exit(0);
}

// One input line; a ground line lands unless ignored. False at the end of input.
bool read_input(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (line.find("\"type\":\"ground\"") != std::string::npos) {
    if (!ignore_ground) land_and_exit();
    out_line(R"({"type":"step","stepId":"ground","status":"ignored"})");
  }
  return true;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

void bench(const json& b) {
  const long lines = b.value("lines", 2000L), steps = b.value("steps", 100L), bytes = b.value("bytes", 1024L);
  const long items = b.value("items", 0L);
  const std::string text(static_cast<std::size_t>(bytes), 'x');
  // With "items", the output is an array of that many such strings.
  const json output = items > 0 ? json(std::vector<std::string>(static_cast<std::size_t>(items), text)) : json(text);
  for (long i = 0; i < lines; ++i) {
    const long step = i % steps;
    json line = {{"type", "step"},
                 {"stepId", "s" + std::to_string(step)},
                 {"status", i + steps >= lines ? "done" : "running"},
                 {"output", output},
                 {"tokens", {{"input", 1}, {"output", 1}}}};
    std::cout << line.dump() << "\n";
  }
  std::cout.flush();
  out_line(R"({"type":"land","status":"landed"})");
}

void act(const json& fake, const std::string& start) {
  if (fake.value("ignoreGround", false)) ignore_ground = true;
  if (auto it = fake.find("startTo"); it != fake.end()) write_file(it->get<std::string>(), start);
  if (auto it = fake.find("stderr"); it != fake.end())
    for (const json& t : *it) std::cerr << t.get<std::string>() << "\n";
  for (long i = 0, n = fake.value("stderrCount", 0L); i < n; ++i) std::cerr << "noise " << i << "\n";
  std::cerr.flush();
  if (auto it = fake.find("childPidTo"); it != fake.end()) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Holds none of the runner's pipes, as a daemon would not.
      for (int fd : {0, 1, 2}) ::close(fd);
      for (;;) ::pause();
    }
    write_file(it->get<std::string>(), std::to_string(child));
  }
  if (auto it = fake.find("lines"); it != fake.end())
    for (const json& v : *it) out_line(v.is_string() ? v.get<std::string>() : v.dump());
  if (fake.value("waitAnswer", false)) {
    std::string line;
    if (!read_input(line)) std::_Exit(0);
    if (auto to = fake.find("answerTo"); to != fake.end()) write_file(to->get<std::string>(), line);
  }
  if (auto it = fake.find("bench"); it != fake.end()) bench(*it);
  if (auto it = fake.find("exit"); it != fake.end()) std::_Exit(it->get<int>());
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::string start;
  if (!std::getline(std::cin, start)) return 0;
  const json line = json::parse(start, nullptr, false);
  if (line.is_object() && line.contains("plan"))
    for (const json& step : line["plan"].value("steps", json::array()))
      if (step.is_object() && step.contains("fake")) act(step["fake"], start);
  std::string rest;
  while (read_input(rest)) {
  }
  return 0;
}
