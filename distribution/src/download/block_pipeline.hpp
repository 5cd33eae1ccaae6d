#pragma once
// BlockPipeline: the blocks of one multi-block download on their way from the network to
// disk, and the object assembled from them. The calling thread receives each block into a
// buffer the pipeline lends it; worker threads hash the block, write it to a temporary file
// and to its place in the object file as it arrives, and make it durable at its name.
//
// Contract: whatever the threads do, every result equals handling the blocks one after the
// other in the order received, each completely before the next is read:
//   - a block is judged by its digest; it is stored only when it is to be kept, it matches,
//     and so did every block before it in its response;
//   - a stored block is durable at its name, then its record (the text `record_of` gives) is
//     durable at `record`, then it is reported through `settled` on the calling thread; the
//     next block takes its name only once the record holds this one;
//   - the first failure in that order (a block failing its digest, a block or record that
//     cannot be written) is what the settle calls return; nothing received after it is kept,
//     as it would not have been read, and a cancel raised before a block takes its name drops
//     that block and every later one.
// It knows nothing of requests, retries, plans or resume.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "distribution/download.hpp"
#include "workers.hpp"

namespace distribution {

// What the download and its pipeline both say the same way.
inline std::unexpected<Error> cancelled() { return fail("CANCELLED"); }
inline std::unexpected<FetchFailure> block_failure() {
  return std::unexpected(FetchFailure(DownloadError{DownloadError::Kind::block}));
}
// block_length: the length of block `i` of `object` (the last one may be short).
inline std::uint64_t block_length(const Object& object, std::uint64_t i) {
  return std::min(object.size - i * kBlockSize, kBlockSize);
}

class BlockBuffer;
class BufferPool;
class TrailingDigest;
struct Gate;
struct Slot;

class BlockPipeline {
 public:
  // Settled reports block `index` durable at its name and in the record.
  using Settled = std::function<void(std::uint64_t index)>;
  // RecordOf gives the record once the blocks `also` (ascending) are done too. It is asked
  // on the calling thread when a block to keep is submitted, and must depend only on the
  // blocks reported through `settled` before.
  using RecordOf = std::function<std::string(std::span<const std::uint64_t> also)>;

  // Opens the object file in `staging`; without one, assembly makes it as it would anyway.
  BlockPipeline(const Store& store, const Object& object, const std::filesystem::path& staging,
                std::filesystem::path record, const CancelFlag& cancel, RecordOf record_of, Settled settled);
  ~BlockPipeline();  // drains
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  // Receipt: where the calling thread puts the bytes of the block lent last, in order, and
  // how many have come (the jobs follow it as it grows; null when they wait for the whole).
  struct Receipt {
    std::span<char> space;
    std::atomic<std::uint64_t>* filled = nullptr;
  };

  // in_flight: block `index` is on its way to being stored.
  [[nodiscard]] bool in_flight(std::uint64_t index) const;
  // begin_response: the blocks received next come from one response, from block `first`.
  void begin_response(std::uint64_t first);
  // receive lends the buffer for block `index`, the next of the response; `keep`: store it
  // once verified. A full flight settles its oldest block first. Errors: the settle calls';
  // the buffer's mapping.
  [[nodiscard]] FetchResult<Receipt> receive(std::uint64_t index, bool keep);
  // received: the block lent last is whole, and its response ended where it should.
  void received();
  // abandon: the block lent last will not be whole; nothing of it is kept, and every block
  // before it is settled (its failure comes first).
  [[nodiscard]] FetchResult<> abandon();
  // settle_ready settles the oldest blocks that need no more waiting; settle_all every block
  // in flight. Errors: "BAD_OBJECT" of the block kind for a digest that does not match; a
  // block's or the record's storage error. Either drains.
  [[nodiscard]] FetchResult<> settle_ready();
  [[nodiscard]] FetchResult<> settle_all();
  // drain lets every job in flight end, keeping nothing of their blocks.
  void drain();
  // assemble checks every stored block again and promotes the object built from them to
  // `target`, giving it open at its start: the very file whose whole digest matched. Errors:
  // "BAD_OBJECT" (a block no longer matching, or the whole digest); "CANCELLED"; storage errors.
  [[nodiscard]] Result<UniqueFd> assemble(const std::filesystem::path& target);

 private:
  std::uint64_t length_of(std::uint64_t i) const { return block_length(object_, i); }
  Slot& submit(BlockBuffer& buffer, std::uint64_t i, bool keep, bool received);
  void abandon(Slot& slot);
  void judge(Slot& slot, Gate& gate);
  void write_temporary(Slot& slot);
  void write_record(Slot& slot);
  void stage_done(Slot& slot);
  void place(Slot& slot);
  void make_durable(Slot& slot);
  void let_go(Slot& slot);
  [[nodiscard]] Result<> store_named(Slot& slot, const std::filesystem::path& path);
  [[nodiscard]] FetchResult<> settle_front();
  void count_settled(bool letting_go);

  const Store& store_;
  const Object& object_;
  const CancelFlag& cancel_;
  const std::uint64_t n_;
  const std::filesystem::path staging_;
  const std::filesystem::path record_;
  const RecordOf record_of_;
  const Settled settled_report_;
  std::vector<char> in_object_;  // blocks the object file already holds
  std::optional<TempFile> object_file_;
  std::uint64_t placed_prefix_ = 0;           // leading blocks the object file holds
  std::unique_ptr<TrailingDigest> trailing_;  // destroyed before the file it reads
  std::unique_ptr<BufferPool> buffers_;
  std::shared_ptr<Gate> gate_;  // the response being received
  // The block lent last: its buffer, and its slot once submitted.
  BlockBuffer* lent_ = nullptr;
  std::uint64_t lent_index_ = 0;
  bool lent_keep_ = false;
  Slot* lent_slot_ = nullptr;
  std::uint64_t submitted_ = 0;
  // Blocks take their names in order, each once the one before is settled here (durable in
  // the record and reported, or dropped), so a block is never at its name before the
  // download has taken in the one before. A failed record write lets every later block go.
  std::mutex settled_mutex_;
  std::condition_variable settled_turn_;
  std::uint64_t settled_ = 0;                    // blocks settled, in submission order
  bool letting_go_ = false;                      // a failure drops the blocks still in flight
  std::deque<std::unique_ptr<Slot>> in_flight_;  // ascending block order
  std::mutex rename_mutex_;                      // held from a rename to the fsync of its directory
  // Last: destroyed first, so no job outlives what it refers to.
  Workers syncers_;
  Workers workers_;
};

}  // namespace distribution
