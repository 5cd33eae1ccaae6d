#pragma once
// What a disk may hold after power is lost in the middle of a recorded run, in the conservative
// model of file-system crash consistency: a file's bytes survive only as its last fsync or
// fdatasync left them (a file never flushed survives empty); a create, mkdir, rename, link or
// unlink survives only once the directory it changes (a rename's target directory) has been
// fsynced after it; a rename that has not may leave the old name or the new one. Everything on
// disk when the run started counts as durable.
//
// The run is recorded by the durability shim with QUILVANE_DURABILITY_RECORD and
// QUILVANE_DURABILITY_KEEP (the bytes each flush made durable), its scope the whole tree it may
// change.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/durability_record.hpp"

namespace durability_testing {

// One state a disk may hold: the directory operations of the run that reached it.
struct LossState {
  unsigned long before = 0;       // power lost just before this call (calls + 1: after the last)
  std::string kind;               // "durable only", "every pending operation", "pending call N"
  std::vector<std::size_t> kept;  // indices into the model's operations, in run order
};

class PowerLoss {
 public:
  // `before`: a copy of the tree as it was when the run started at `recorded` (the root the
  // record's paths are under); `kept`: the directory QUILVANE_DURABILITY_KEEP named.
  PowerLoss(std::filesystem::path before, std::filesystem::path recorded, const std::vector<Call>& calls,
            std::filesystem::path kept);

  // states_before gives, for power lost just before call `number`, the durable operations alone,
  // then with every pending one, then with each pending one alone; states that build the same
  // tree as an earlier one are left out.
  std::vector<LossState> states_before(unsigned long number) const;

  // signature describes the tree `state` builds; two states with one signature build one tree.
  std::string signature(const LossState& state) const;

  // build writes the tree of `state` at `into`, which must not exist.
  void build(const LossState& state, const std::filesystem::path& into) const;

  // What the recorded run did that the model could not follow (a path outside the tree, a rename
  // of something unknown); empty when it followed every call. The removal of a name the model
  // never saw is no such thing: a process the shim does not observe (the launcher) made it.
  const std::vector<std::string>& unfollowed() const { return unfollowed_; }

 private:
  enum class Kind { file, directory, link };
  struct Node {
    Kind kind = Kind::file;
    std::filesystem::path start;                             // its bytes when it was there at the start
    std::map<unsigned long, std::filesystem::path> flushes;  // call number -> kept bytes
  };
  struct Operation {
    unsigned long number = 0;
    std::size_t from_directory = 0;  // rename and unlink: where a name goes away
    std::string from_name{};
    std::size_t to_directory = 0;  // create, mkdir, rename, link: where a name appears
    std::string to_name{};
    std::size_t node = 0;
    bool removes = false;
    bool adds = false;
    unsigned long durable_from = 0;  // the directory flush that made it durable; 0: none
  };
  using Children = std::map<std::size_t, std::map<std::string, std::size_t>>;

  std::size_t add_node(Kind kind, std::filesystem::path start = {});
  Children children_of(const LossState& state) const;
  std::filesystem::path bytes_of(std::size_t node, unsigned long before) const;

  std::vector<Node> nodes_;
  Children start_;
  std::vector<Operation> operations_;
  std::vector<std::string> unfollowed_;
};

}  // namespace durability_testing
