// The ledger file form: Trust, Stream and the stored decision records, written and read
// through their member tables.

#include <simdjson.h>

#include <string>
#include <string_view>
#include <tuple>

#include "distribution/ledger.hpp"
#include "protocol/record_members.hpp"
#include "protocol/record_tables.hpp"

namespace distribution {

// The ledger's own records; a decision is stored by the signed records' tables.
template <>
struct RecordMembers<Stream> {
  // These strings are the keys in the ledger file, so renaming one changes the stored format. Only
  // proofs is marked Absent::empty; a manifest without a proof is refused later by check_receipt.
  static constexpr std::tuple members{Member{"sequence", &Stream::sequence},
                                      Member{"envelope", &Stream::envelope},
                                      Member{"highest", &Stream::highest},
                                      Member{"issued_at", &Stream::issued_at},
                                      Member{"decisions", &Stream::decisions},
                                      Member{"retired", &Stream::retired},
                                      Member{"pending", &Stream::pending},
                                      Member{"manifests", &Stream::manifests},
                                      Member{"proofs", &Stream::proofs, Absent::empty}};
};

template <>
struct RecordMembers<Trust> {
  // anchor holds a digest, not the document, and load_ledger compares it to detect a changed
  // anchor.
  static constexpr std::tuple members{Member{"anchor", &Trust::anchor},       Member{"roots", &Trust::roots},
                                      Member{"last_time", &Trust::last_time}, Member{"versions", &Trust::versions},
                                      Member{"bundles", &Trust::bundles},     Member{"streams", &Trust::streams}};
};

namespace {

// Deepest ledger value: Trust > streams > Stream > manifests > Decision > retirements > blocks.
constexpr std::size_t kLedgerDepth = 16;

Error reader_error(simdjson::error_code code) { return Error{simdjson::error_message(code), nullptr, 0}; }

}  // namespace

// A fresh ledger has no roots or streams; the anchor document itself is passed in again by callers
// that verify the chain.
Trust new_trust(std::string_view anchor_document) {
  Trust t;
  t.anchor = sha256_hex(anchor_document);
  return t;
}

// No size limit applies here; save_ledger measures the result before it writes.
std::string write_trust(const Trust& trust) {
  std::string out;
  record_tables::append_record(out, trust, record_tables::AbsentAs::left_out);
  return out;
}

Result<Trust> read_trust(std::string_view bytes) {
  // Oversized input is refused before the parser allocates memory for it.
  if (bytes.size() > kMaxLedgerBytes) return fail("size limit");
  simdjson::dom::parser parser(kMaxLedgerBytes);
  // Allocating explicitly sets the nesting limit along with the capacity, so a document nested
  // deeper than kLedgerDepth fails in parse.
  if (auto code = parser.allocate(bytes.size(), kLedgerDepth); code != simdjson::SUCCESS) {
    return std::unexpected(reader_error(code));
  }
  simdjson::dom::element root;
  // parse copies the input into a padded buffer by default, so bytes needs no padding of its own.
  if (auto code = parser.parse(bytes.data(), bytes.size()).get(root); code != simdjson::SUCCESS) {
    return std::unexpected(reader_error(code));
  }
  Trust trust;
  // root refers to memory owned by parser, so the values must be read into trust before parser
  // goes out of scope.
  TRY(record_tables::read_dom(root, "ledger", trust));
  return trust;
}

}  // namespace distribution
