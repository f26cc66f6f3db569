// A person's editor and apps on one project's memory.md, black-box: a save caught half written, a
// save from a copy older than what apps did meanwhile, a memory.md that is a link, and the file
// catching up on its own once a save has settled.
#include "memory_apps.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

// How the person's editor saves: truncating the file and writing into it, or writing another
// file and renaming it over memory.md.
enum class Save { in_place, by_rename };

// Long enough that nothing settles while a test holds a save half written; finished saves are
// dated back (memory_e2e::settled), so they are taken in at once.
const std::map<std::string, std::string> kHeldSaves = {{"ZORVELLE_TEST_MEMORY_SETTLE_MS", "3600000"}};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The person's save of `text`: the first third (cut inside a line), then `half_written`, then the
// rest; the save is then dated back as one finished a while ago.
void save(Save how, const fs::path& file, const std::string& text,
          const std::function<void()>& half_written) {
  const auto cut = text.size() / 3;
  const auto tmp = file.parent_path() / ".memory.md.swp";
  int fd = how == Save::in_place ? ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)
                                 : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  write_all(fd, std::string_view(text).substr(0, cut));
  if (half_written) half_written();
  write_all(fd, std::string_view(text).substr(cut));
  ::close(fd);
  if (how == Save::by_rename) ASSERT_EQ(::rename(tmp.c_str(), file.c_str()), 0) << std::strerror(errno);
  memory_e2e::settled(file);
}

std::string id_of(const json& item) { return item["id"].get<std::string>(); }

std::string line_of(const json& item) {
  return "- " + item["content"].get<std::string>() + " <!-- m:" + item["id"].get<std::string>() + " -->\n";
}

class MemoryEditorE2E : public memory_e2e::MemoryApps {
 protected:
  static fs::path file_of(const std::string& project) {
    return fs::path(project) / ".zorvelle" / "memory.md";
  }
  std::string new_project(const std::string& name) {
    auto folder = home_ / "work" / name;
    fs::create_directories(folder);
    return folder.string();
  }
  // The project's current items: id -> content.
  std::map<std::string, std::string> listed(const std::string& project) const {
    auto r = as_ide("GET", "/engine/v1/memory/items?project=" + project, "");
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::string> out;
    if (r.status != 200) return out;
    const auto answer = json::parse(r.body);
    for (const auto& item : answer["items"])
      out[item["id"].get<std::string>()] = item["content"].get<std::string>();
    return out;
  }
  // Runs `test` once for each way of saving, on a project of its own.
  void each_save(const std::function<void(Save, const std::string&, const fs::path&)>& test) {
    for (Save how : {Save::in_place, Save::by_rename}) {
      const std::string project = new_project(how == Save::in_place ? "in-place" : "by-rename");
      SCOPED_TRACE(project);
      test(how, project, file_of(project));
    }
  }
  json rule(const std::string& project, const std::string& content) const {
    return remembered({{"type", "project"}, {"content", content}, {"project", project}});
  }
};

std::size_t count_of(const std::map<std::string, std::string>& items, const std::string& content) {
  return static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [&](const auto& item) { return item.second == content; }));
}

// Waits on the folder's changes until `done` holds for the file's text; a bound, not a timing.
void wait_for(const fs::path& file, const std::function<bool(const std::string&)>& done) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE), 0);
  for (;;) {
    if (done(read_file(file))) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) {
      ADD_FAILURE() << "the file never got there:\n" << read_file(file);
      break;
    }
    char events[4096];
    while (::read(fd, events, sizeof events) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace

// A listing, a recall and a remember while the person's save is half written act on nothing in
// it; once the save is whole, every line keeps its item and id, the app's item stays, and the
// person's new line is taken in once.
TEST_F(MemoryEditorE2E, ASaveCaughtHalfWrittenCostsNoItemAndNoId) {
  start(kHeldSaves);
  each_save([&](Save how, const std::string& project, const fs::path& file) {
    std::string hand = "# Project memory\n\n## Rules and decisions\n\n";
    for (int i = 0; i < 60; ++i) hand += "- Hand rule " + std::to_string(i) + " of the person\n";
    memory_e2e::saved(file, hand);
    ASSERT_EQ(listed(project).size(), 60u);
    rule(project, "An app rule from before the save");
    const auto before = listed(project);

    const std::string copy = read_file(file);  // the editor's buffer
    const std::string text = copy + "- The person's new line\n";
    json during;
    save(how, file, text, [&] {
      EXPECT_EQ(listed(project), before);
      auto recalled = as_ide("POST", "/engine/v1/memory/recall",
                             json{{"query", "hand rule person"}, {"project", project}}.dump());
      EXPECT_EQ(recalled.status, 200) << recalled.body;
      during = rule(project, "An app rule remembered during the save");
      EXPECT_EQ(listed(project).size(), before.size() + 1);
      if (how == Save::in_place) EXPECT_EQ(read_file(file), text.substr(0, text.size() / 3));
    });

    const auto after = listed(project);
    for (const auto& [id, content] : before) {
      auto it = after.find(id);
      EXPECT_TRUE(it != after.end() && it->second == content) << content << " lost its id " << id;
    }
    EXPECT_EQ(after.count(during["id"].get<std::string>()), 1u);
    EXPECT_EQ(count_of(after, "The person's new line"), 1u);
    EXPECT_EQ(after.size(), before.size() + 2);
    const auto now = read_file(file);
    for (const auto& [id, content] : after)
      EXPECT_NE(now.find("- " + content + " <!-- m:" + id + " -->\n"), std::string::npos) << content;
  });
}

// The person saves a copy read before an app remembered: the app's item stays and the person's
// line comes in; a line removed from a copy read before the next remember deletes that item only.
TEST_F(MemoryEditorE2E, ASaveFromAnOldCopyKeepsWhatAppsDidMeanwhile) {
  start(kHeldSaves);
  each_save([&](Save how, const std::string& project, const fs::path& file) {
    auto a = rule(project, "Rule A: run the linter first");
    auto b = rule(project, "Rule B: squash before merging");
    auto c = rule(project, "Rule C: tag every release");

    auto copy = read_file(file);
    auto meanwhile = rule(project, "Rule D: remembered while the file was open");
    save(how, file, copy + "- The person's own rule\n", nullptr);
    auto after = listed(project);
    for (const auto& item : {a, b, c, meanwhile})
      EXPECT_EQ(after[id_of(item)], item["content"].get<std::string>());
    EXPECT_EQ(count_of(after, "The person's own rule"), 1u);
    EXPECT_EQ(after.size(), 5u);

    copy = read_file(file);
    auto later = rule(project, "Rule E: remembered after the second copy");
    const auto b_line = line_of(b);
    ASSERT_NE(copy.find(b_line), std::string::npos);
    save(how, file, copy.erase(copy.find(b_line), b_line.size()), nullptr);
    after = listed(project);
    EXPECT_EQ(after.count(id_of(b)), 0u);
    for (const auto& item : {a, c, meanwhile, later})
      EXPECT_EQ(after[id_of(item)], item["content"].get<std::string>());
    EXPECT_EQ(count_of(after, "The person's own rule"), 1u);
    EXPECT_EQ(after.size(), 5u);
  });
}

// The file names the write it is a copy of: a save from the latest copy that removes its newest
// line removes that item at once, and one from an older copy keeps what came after it.
TEST_F(MemoryEditorE2E, ASaveRemovesTheNewestLineOfItsCopy) {
  start(kHeldSaves);
  each_save([&](Save how, const std::string& project, const fs::path& file) {
    auto a = rule(project, "Rule A: run the linter first");
    auto b = rule(project, "Rule B: squash before merging");
    auto copy = read_file(file);
    const auto b_line = line_of(b);
    ASSERT_NE(copy.find(b_line), std::string::npos);
    copy.erase(copy.find(b_line), b_line.size());
    auto later = rule(project, "Rule C: remembered after the copy");
    save(how, file, copy, nullptr);
    auto after = listed(project);
    EXPECT_EQ(after.count(id_of(b)), 0u);
    for (const auto& item : {a, later}) EXPECT_EQ(after[id_of(item)], item["content"].get<std::string>());
    EXPECT_EQ(after.size(), 2u);
    EXPECT_EQ(read_file(file).find(b_line), std::string::npos);
  });
}

TEST_F(MemoryEditorE2E, AMemoryFileThatIsALinkIsSetAsideAndItsTargetKept) {
  start();
  const auto notes = home_ / "notes" / "project-notes.md";
  write_file(notes, "# Project memory\n- Kept in the person's notes\n");
  const auto file = file_of(project_);
  fs::create_directories(file.parent_path());
  fs::create_symlink(notes, file);

  auto stored = rule(project_, "A rule for the project");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_NE(read_file(file).find(line_of(stored)), std::string::npos);
  const auto bad = fs::path(file.string() + ".bad");
  ASSERT_TRUE(fs::is_symlink(bad));
  EXPECT_EQ(fs::read_symlink(bad), notes);
  EXPECT_EQ(read_file(notes), "# Project memory\n- Kept in the person's notes\n");
  EXPECT_EQ(listed(project_).size(), 1u);
}

// An app remembers while the person's save is fresh: the answer does not wait for the save to
// settle, and the file takes the person's line and the app's item in afterwards, with no further
// request.
TEST_F(MemoryEditorE2E, TheFileCatchesUpOnItsOwnOnceASaveHasSettled) {
  start({{"ZORVELLE_TEST_MEMORY_SETTLE_MS", "200"}});
  auto first = rule(project_, "The first rule of the project");
  const auto file = file_of(project_);
  write_file(file, read_file(file) + "- A line the person just saved\n");
  auto stored = rule(project_, "A rule remembered right after the save");
  wait_for(file, [&](const std::string& text) {
    return text.find(line_of(stored)) != std::string::npos &&
           text.find("- A line the person just saved <!-- m:") != std::string::npos;
  });
  auto items = listed(project_);
  EXPECT_EQ(items[id_of(first)], first["content"].get<std::string>());
  EXPECT_EQ(items[id_of(stored)], stored["content"].get<std::string>());
  EXPECT_EQ(count_of(items, "A line the person just saved"), 1u);
  EXPECT_EQ(items.size(), 3u);
}
