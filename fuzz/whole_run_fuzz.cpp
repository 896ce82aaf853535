// The whole tool, in-process, on files and a command made from the input,
// against a model of what each command must do written over the bytes
// alone. After every run: status 0 means every output is the model's;
// status 1 means exactly one whole entry in errors.log, the container as it
// was and no temporary file; nothing else may happen.
//
// Input: a command byte (bit 0: insert, bit 1: with /l, bit 2: no lip file,
// bit 3: no xwm file for insertion, bit 4: no container, bit 5: the command
// over a folder of two containers, see run_tree_case), two little-endian
// 16-bit lengths (container, xwm file), then the container, the xwm file and,
// with what remains, the lip file.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"

namespace {

using Bytes = std::vector<unsigned char>;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "whole run: %s\n", what);
  std::abort();
}

void write_fixture(const char* name, const Bytes& bytes) {
  std::FILE* file = std::fopen(name, "wb");
  check(file != nullptr, "cannot write a fixture");
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

bool read_back(const char* name, Bytes* bytes) {
  std::FILE* file = std::fopen(name, "rb");
  if (!file) return false;
  bytes->clear();
  for (int c; (c = std::fgetc(file)) != EOF;)
    bytes->push_back(static_cast<unsigned char>(c));
  std::fclose(file);
  return true;
}

// A fresh scratch folder inside the working folder (fuzz/run.sh runs the
// targets in one it removes afterwards), entered once: the tool writes
// errors.log into the working folder.
void enter_scratch_folder() {
  static bool entered = false;
  if (entered) return;
  char pattern[] = "whole-run-XXXXXX";
  check(mkdtemp(pattern) != nullptr && chdir(pattern) == 0,
        "cannot make the scratch folder");
  entered = true;
}

void empty_scratch_folder() {
  DIR* dir = opendir(".");
  std::vector<std::string> names;
  while (dirent* found = readdir(dir))
    if (found->d_name[0] != '.') names.push_back(found->d_name);
  closedir(dir);
  for (const std::string& name : names) unlink(name.c_str());
}

bool any_temporary_file() {
  DIR* dir = opendir(".");
  bool found_one = false;
  while (dirent* found = readdir(dir))
    if (std::strncmp(found->d_name, "vostrel-", 8) == 0) found_one = true;
  closedir(dir);
  return found_one;
}

std::uint32_t u32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
         static_cast<std::uint32_t>(b[at + 3]) << 24;
}

bool starts_with(const Bytes& b, const char* four) {
  return b.size() >= 4 && std::memcmp(b.data(), four, 4) == 0;
}

// What the command must leave behind when it succeeds; false when it must
// fail.
struct Expected {
  Bytes container, xwm, lip;
  bool lip_written = false;
};

bool model(bool insert, bool with_lip, bool has_fuz, const Bytes& fuz,
           bool has_xwm, const Bytes& xwm, bool has_lip, const Bytes& lip,
           Expected* out) {
  // Only a new container is built without reading one.
  if (insert && with_lip) {
    if (!has_xwm || xwm.empty()) return false;
    if (has_lip && (lip.empty() || lip.size() > 0xFFFF)) return false;
    // Without its lip file only a container that records no lip data (or
    // nothing, or an empty file) is rebuilt: anything else would be lost.
    if (!has_lip && has_fuz && !fuz.empty() &&
        !(starts_with(fuz, "FUZE") && fuz.size() >= 12 && u32(fuz, 8) == 0))
      return false;
    Bytes lip_used = has_lip ? lip : Bytes();
    std::size_t n = lip_used.size();
    out->container = {'F',
                      'U',
                      'Z',
                      'E',
                      1,
                      0,
                      0,
                      0,
                      static_cast<unsigned char>(n),
                      static_cast<unsigned char>(n >> 8),
                      0,
                      0};
    out->container.insert(out->container.end(), lip_used.begin(),
                          lip_used.end());
    out->container.insert(out->container.end(), xwm.begin(), xwm.end());
    return true;
  }
  if (!has_fuz || !starts_with(fuz, "FUZE")) return false;
  if (insert && (!has_xwm || !starts_with(xwm, "RIFF"))) return false;
  if (fuz.size() < 12 || u32(fuz, 8) > fuz.size() - 12) return false;
  std::size_t audio = 12 + u32(fuz, 8);
  if (insert) {
    out->container.assign(fuz.begin(), fuz.begin() + audio);
    out->container.insert(out->container.end(), xwm.begin(), xwm.end());
    return true;
  }
  if (audio == fuz.size()) return false;  // nothing to write is a failure
  out->container = fuz;
  out->xwm.assign(fuz.begin() + audio, fuz.end());
  out->lip_written = with_lip && audio > 12;
  out->lip.assign(fuz.begin() + 12, fuz.begin() + audio);
  return true;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1))
    ++n;
  return n;
}

// --- A tree of two containers ---------------------------------------------
// The folder "t" holds a/voice.fuz (the input's container) and b.fuz (the
// input's lip bytes); -i puts the input's xwm file, as a/voice.xwm and
// b.xwm, into both, and -i /l takes a/voice.lip (the lip bytes) while b has
// no lip file. Each container must end as the model says, one whole entry
// for each that fails, in the order of their paths, and status 1 when any
// failed.
bool any_temporary_file_in(const char* folder) {
  DIR* dir = opendir(folder);
  if (!dir) return false;
  bool found_one = false;
  while (dirent* found = readdir(dir))
    if (std::strncmp(found->d_name, "vostrel-", 8) == 0) found_one = true;
  closedir(dir);
  return found_one;
}

// True when the container at `path` ended as the model says.
bool check_member(bool insert, bool with_lip, const std::string& stem,
                  const Bytes& fuz, bool has_xwm, const Bytes& xwm,
                  bool has_lip, const Bytes& lip) {
  Expected expected;
  bool ok =
      model(insert, with_lip, true, fuz, has_xwm, xwm, has_lip, lip, &expected);
  Bytes got;
  check(read_back((stem + ".fuz").c_str(), &got),
        "a container of the tree is gone");
  if (!ok) {
    check(got == fuz, "a failed container of the tree changed");
    return false;
  }
  check(got == expected.container,
        "a container of the tree is not the model's");
  if (!insert) {
    check(read_back((stem + ".xwm").c_str(), &got) && got == expected.xwm,
          "audio extracted in the tree is not the model's");
    bool lip_there = read_back((stem + ".lip").c_str(), &got);
    check(lip_there == expected.lip_written,
          "a lip file in the tree where none belongs");
    check(!lip_there || got == expected.lip,
          "a lip block extracted in the tree is not the model's");
  }
  return true;
}

int run_tree_case(bool insert, bool with_lip, bool has_lip, bool has_xwm,
                  const Bytes& fuz, const Bytes& xwm, const Bytes& lip) {
  std::error_code ignored;
  std::filesystem::remove_all("t", ignored);
  std::filesystem::create_directories("t/a");
  write_fixture("t/a/voice.fuz", fuz);
  write_fixture("t/b.fuz", lip);
  if (insert && has_xwm) {
    write_fixture("t/a/voice.xwm", xwm);
    write_fixture("t/b.xwm", xwm);
  }
  bool lip_a = insert && with_lip && has_lip;
  if (lip_a) write_fixture("t/a/voice.lip", lip);
  std::vector<const char*> argv = {"vostrel", insert ? "-i" : "-e", "t"};
  if (insert) argv.push_back("t");
  if (with_lip) argv.push_back("/l");
  int status = run(static_cast<int>(argv.size()), argv.data());

  // Without an xwm file there is nothing to insert: the tree has no member.
  bool none = insert && !has_xwm;
  bool ok_a = none || check_member(insert, with_lip, "t/a/voice", fuz, has_xwm,
                                   xwm, lip_a, lip);
  bool ok_b = none || check_member(insert, with_lip, "t/b", lip, has_xwm, xwm,
                                   false, Bytes());
  Bytes log_bytes;
  read_back("errors.log", &log_bytes);
  std::string log(log_bytes.begin(), log_bytes.end());
  std::size_t failures = (ok_a ? 0 : 1) + (ok_b ? 0 : 1);
  check(!any_temporary_file_in("t") && !any_temporary_file_in("t/a"),
        "a temporary file was left in the tree");
  check(status == (failures == 0 ? 0 : 1), "the tree's status is wrong");
  check(occurrences(log, "vostrel.exe - ") == failures,
        "not one entry for each failed container");
  check(log.empty() || log.back() == '\n', "an entry of the tree is cut");
  if (failures == 2)
    check(log.find("t/a/") < log.find("t/b."),
          "the tree's entries are not in the order of their paths");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 5) return 0;
  enter_scratch_folder();
  empty_scratch_folder();
  bool insert = data[0] & 1;
  bool with_lip = data[0] & 2;
  bool has_lip = !(data[0] & 4);
  bool has_xwm = !(insert && (data[0] & 8));
  bool has_fuz = !(data[0] & 16);
  std::size_t rest = size - 5;
  std::size_t fuz_size = data[1] | data[2] << 8;
  if (fuz_size > rest) fuz_size = rest;
  std::size_t xwm_size = data[3] | data[4] << 8;
  if (xwm_size > rest - fuz_size) xwm_size = rest - fuz_size;
  const std::uint8_t* at = data + 5;
  Bytes fuz(at, at + fuz_size);
  Bytes xwm(at + fuz_size, at + fuz_size + xwm_size);
  Bytes lip(at + fuz_size + xwm_size, data + size);

  if (data[0] & 32)
    return run_tree_case(insert, with_lip, has_lip, has_xwm, fuz, xwm, lip);

  if (has_fuz) write_fixture("voice.fuz", fuz);
  if (insert && has_xwm) write_fixture("new.xwm", xwm);
  if (insert && with_lip && has_lip) write_fixture("voice.lip", lip);

  std::vector<const char*> argv = {"vostrel", insert ? "-i" : "-e",
                                   "voice.fuz"};
  if (insert) argv.push_back("new.xwm");
  if (with_lip) argv.push_back("/l");
  int status = run(static_cast<int>(argv.size()), argv.data());

  Expected expected;
  bool ok = model(insert, with_lip, has_fuz, fuz, has_xwm, xwm,
                  insert && with_lip && has_lip, lip, &expected);
  Bytes log_bytes;
  read_back("errors.log", &log_bytes);
  std::string log(log_bytes.begin(), log_bytes.end());
  Bytes got;
  check(!any_temporary_file(), "a temporary file was left");
  if (ok) {
    check(status == 0, "the model's success failed");
    check(log.empty(), "a successful run wrote an entry");
    check(read_back("voice.fuz", &got) && got == expected.container,
          "the container is not the model's");
    if (!insert) {
      check(read_back("voice.xwm", &got) && got == expected.xwm,
            "the extracted audio is not the model's");
      bool lip_there = read_back("voice.lip", &got);
      check(lip_there == expected.lip_written, "a lip file where none belongs");
      check(!lip_there || got == expected.lip,
            "the extracted lip block is not the model's");
    }
  } else {
    check(status == 1, "the model's failure did not fail");
    check(occurrences(log, "vostrel.exe - ") == 1 && log.back() == '\n',
          "a failed run wrote other than one whole entry");
    if (has_fuz)
      check(read_back("voice.fuz", &got) && got == fuz,
            "a failed run changed the container");
    else
      check(!read_back("voice.fuz", &got), "a failed run left a container");
  }
  return 0;
}
