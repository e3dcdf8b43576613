// Batches of records: one single-segment message whose root PackedFLX holds the records, its
// stream framing and packed encoding, and the bounded reader of batches from outside.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "record/flx.h"
#include "runtime/result.h"

namespace flx::record {

// Limits of the batch reader.
inline constexpr uint32_t MAX_SEGMENTS = 1024;
inline constexpr uint64_t MAX_MESSAGE_BYTES = uint64_t{1} << 30;

// Appends the stream framing of `msg` (segment table, then the segments) to `out`.
void WriteFramed(const Message& msg, std::string* out);
// Appends the packed encoding of the framed `msg` to `out`.
void WritePacked(const Message& msg, std::string* out);
// The packing loops, which all give the same bytes: the portable one, one for CPUs with a
// bit-extract instruction (BMI2), and one that also classifies words with 256-bit vectors
// (AVX2), in that order. WritePacked takes the best the CPU has; tests and benchmarks may ask
// for another.
enum class PackingPath : uint8_t { Best, Portable, Bmi2, Avx2 };
// Whether this CPU runs `path` (Best and Portable: always).
bool PackingPathSupported(PackingPath path);
// Packs with `path` from now on (Best: the best again); a path the CPU lacks gives the best it
// has below it.
void UsePackingPath(PackingPath path);

// What a packed batch from outside may unpack to. Records as the agent writes them pack by 10
// to 30 (even a record of nothing but its device id, time and sample rate packs by 28; a batch
// of all-zero records would pack by 1000, and so do bombs of zero runs); a stream that would
// unpack to more than MAX_PACK_RATIO times its size, or to more than MAX_UNPACKED_BYTES (ten
// times the largest batch the packer writes), is refused as a decompression bomb. Small
// streams may always unpack to MIN_UNPACK_LIMIT.
inline constexpr uint64_t MAX_PACK_RATIO = 128;
inline constexpr uint64_t MAX_UNPACKED_BYTES = uint64_t{256} << 20;
inline constexpr uint64_t MIN_UNPACK_LIMIT = uint64_t{4} << 10;
// The most bytes a packed stream of `packedBytes` may unpack to.
uint64_t UnpackLimit(size_t packedBytes);

// Unpacks the packed encoding. Refuses, before allocating anything, a stream whose output would
// be longer than `maxBytes` (0: UnpackLimit of the stream's size), with an error that begins
// "too much data in stream", and a stream cut inside a run ("unexpected EOF").
runtime::Result<std::vector<uint64_t>> Unpack(std::span<const uint8_t> packed,
                                              uint64_t maxBytes = 0);
// Whether an Unpack (or ReadFramed, ReadBatch) error is the refusal of too much data: its kind is
// LimitExceeded.
bool IsUnpackTooLarge(const runtime::Error& err);

// Reads one framed message: more than MAX_SEGMENTS segments or more than MAX_MESSAGE_BYTES of
// segment data is refused as too much data, a stream that ends early with "unexpected EOF".
// Bytes after the message are ignored.
runtime::Result<std::unique_ptr<Message>> ReadFramed(std::span<const uint8_t> framed);
// Unpacks, then reads one framed message.
runtime::Result<std::unique_ptr<Message>> ReadPacked(std::span<const uint8_t> packed);

// A batch read from outside: its message and the root's record list.
class Batch {
 public:
  Batch() = default;
  explicit Batch(std::unique_ptr<Message> msg);

  PackedFLX Root() const { return root_; }
  FLX_List Records() const { return root_.Msgs(); }
  Message* message() const { return msg_.get(); }

 private:
  std::unique_ptr<Message> msg_;
  PackedFLX root_;
};

// Reads a batch from its framed (packed = false) or packed form. A well-framed message whose
// root is not a PackedFLX is a batch of zero records.
runtime::Result<Batch> ReadBatch(std::span<const uint8_t> bytes, bool packed);

// Builds batches in one reused arena: the packer keeps one BatchWriter and calls Begin, Add for
// each record and Finish for each batch. After the first few batches no call allocates.
class BatchWriter {
 public:
  explicit BatchWriter(uint32_t initialBytes = 1u << 20);

  // Starts a batch of exactly `count` records (their elements start zeroed).
  void Begin(uint32_t count);
  // Copies `rec` into the next element. False when the batch is full (the record is not added).
  bool Add(const FLX& rec);
  // The next element itself, for a producer that fills the batch in place (no copy).
  FLX Next();
  // Appends the batch to `out`, packed or only framed. Elements not added stay zeroed.
  void Finish(std::string* out, bool packed = true);

  // Starts a batch with room for `capacity` records, for a producer that adds records as they
  // come and does not know how many there will be; Seal ends it at the records added. When the
  // batches since the last such check wrote far more of the arena than `capacity` records need
  // (a burst has passed), the memory beyond that is given back to the system (the arena keeps
  // its size: a later burst maps it again), so an arena's memory follows the batches it now
  // carries, not the largest it ever held. What `capacity` records need is OpenBytes(capacity),
  // or `capacity` times what each record of the arena's last batch took when that is more
  // (records that were enriched after they were added).
  void BeginOpen(uint32_t capacity);
  // An open batch of at least this room asks for transparent huge pages for its arena.
  static constexpr uint64_t HUGE_BATCH_BYTES = uint64_t{4} << 20;
  // The arena BeginOpen reserves for `capacity` records: the root, the list and a quarter more
  // for what the records point to. An arena made this large at once is never moved by a later
  // BeginOpen of up to `capacity` (reserved memory is only mapped where it is written).
  static constexpr uint64_t OpenBytes(uint32_t capacity) {
    return (4 + uint64_t{capacity} * (FLX_DATA_WORDS + FLX_POINTERS) * 5 / 4) * 8;
  }
  // Records added so far.
  uint32_t Count() const { return next_; }
  // The next element of an open batch, zeroed, for a producer that builds the record in place
  // (an empty handle when the batch is full); Commit adds it. What an element taken and not
  // committed wrote is forgotten at the next Slot, Add or Seal.
  FLX Slot();
  void Commit();
  // Ends an open batch at the records added so far: Records() then lists exactly those, and the
  // unused room is cut out of the message (an empty batch is a few words). Finish seals too.
  void Seal();

  // Begin + Add for every record + Finish.
  void Pack(std::span<const FLX> records, std::string* out, bool packed = true);

  // The message being built (valid until the next Begin).
  const Message& message() const { return msg_; }
  FLX_List Records() const { return list_; }

 private:
  bool placeList(uint32_t capacity);

  Message msg_;
  PackedFLX root_;
  FLX_List list_;
  // Forgets what an uncommitted slot wrote.
  void forgetSlot();

  uint32_t next_ = 0;
  bool open_ = false;
  bool slotOpen_ = false;
  uint32_t slotMark_ = 0;        // segment words when the open slot was taken
  uint32_t highWords_ = 0;       // the most segment words a batch held since memory was given back
  uint32_t perRecordWords_ = 0;  // segment words per record of the last batch (BeginOpen)
};

}  // namespace flx::record
