#pragma once
// The folder the guard's pins live in: on a bpffs, and where no uid but root can create, rename or remove
// an entry, whatever the mode of the bpffs it sits on.
#include <string>
#include <vector>

#include "zelk/descriptor.hpp"
#include "zelk/error.hpp"

namespace zelk::platform::guard {

class PinsFolder {
 public:
  // The folder at `path`, made where missing. Every folder above it must be root's and closed to others,
  // or sticky (where no one renames or removes another's entry): anything else there is the
  // administrator's choice, not something a user can put in the way, and is an error. Whatever stands at
  // `path` itself and is not a folder of root's alone on a bpffs is moved aside, never opened: it may
  // still hold the pins of the guard in force, so it is removed (remove_aside) only once a new guard is.
  static Result<PinsFolder> open(const std::string& path);

  // The folder at `path` as it is, for taking it away; nothing is made, moved or trusted. Empty (no
  // descriptor) where there is nothing at `path`.
  static Result<PinsFolder> existing(const std::string& path);

  explicit operator bool() const { return static_cast<bool>(dir_); }
  // Whether the folder is root's alone (always so after open()).
  bool trusted() const { return trusted_; }

  // A name inside, as a path the kernel resolves through this folder's own descriptor: a bpf() call with
  // it acts on this folder even if something renamed it meanwhile.
  std::string at(const std::string& name) const;
  // A name inside as people read it, for messages.
  std::string shown(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

  std::vector<std::string> names() const;
  // This folder, the folders in it, and whatever open() moved aside with the folders in that, trusted or
  // not: each on a bpffs, reached without following a link.
  std::vector<Descriptor> pin_folders() const;
  // The pin `leaf` in `dir` where root made it, without following a link, as a descriptor (O_PATH) that
  // bpf_obj_get() takes through /proc/self/fd: a user who could write in `dir` put no pin of root's there.
  static Descriptor root_pin(int dir, const std::string& leaf);
  // Whether `name` is a folder of root's alone: only root made it, only root can have put anything in it.
  bool root_folder(const std::string& name) const;
  Status make_folder(const std::string& name) const;
  // `name` gone, with everything below it; each entry that would not go is named in the error.
  Status remove(const std::string& name) const;
  // This folder gone with everything in it, and whatever open() moved aside.
  Status remove_all();
  // What open() moved aside, gone; an error names what stays.
  Status remove_aside();

 private:
  Descriptor parent_, dir_;
  std::string path_, name_;
  bool trusted_ = false;
  std::vector<std::string> aside_;
};

}  // namespace zelk::platform::guard
