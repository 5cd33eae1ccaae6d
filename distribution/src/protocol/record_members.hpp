#pragma once
// The member tables of the signed records. One table per record names its members in
// document order; the readers, the stored writer, the JSON values and the ledger's reader
// all walk it (protocol/record_tables.hpp), so a member is spelled once.

#include <optional>
#include <string_view>
#include <tuple>

#include "distribution/protocol.hpp"

namespace distribution {

// Absent::empty marks a list or map member that may be left out, and then reads as empty.
enum class Absent : bool { refused, empty };

template <class Record, class T>
struct Member {
  std::string_view name;
  T Record::* field;
  Absent absent = Absent::refused;
};
template <class Record, class T>
Member(std::string_view, T Record::*) -> Member<Record, T>;
template <class Record, class T>
Member(std::string_view, T Record::*, Absent) -> Member<Record, T>;

// `members`: a tuple of Member, in document order. A record may also say under which name
// it is read where that is not the member's: `list_item` in a list, `named_by_key` in a map
// of a signed document (each by its key), `own_name` inside a document read owned (read
// there as everywhere else: in place, under that name).
template <class Record>
struct RecordMembers {};

template <>
struct RecordMembers<Role> {
  static constexpr std::tuple members{Member{"threshold", &Role::threshold}, Member{"keys", &Role::keys}};
  static constexpr bool named_by_key = true;
};

template <>
struct RecordMembers<Root> {
  static constexpr std::tuple members{Member{"schema", &Root::schema},      Member{"appId", &Root::app_id},
                                      Member{"type", &Root::type},          Member{"version", &Root::version},
                                      Member{"issuedAt", &Root::issued_at}, Member{"expiresAt", &Root::expires_at},
                                      Member{"roles", &Root::roles}};
};

template <>
struct RecordMembers<Object> {
  static constexpr std::tuple members{Member{"size", &Object::size}, Member{"sha256", &Object::sha256},
                                      Member{"blocks", &Object::blocks}, Member{"format", &Object::format}};
  static constexpr std::string_view own_name = "object";
};

template <>
struct RecordMembers<Rollback> {
  static constexpr std::tuple members{Member{"sequence", &Rollback::sequence}, Member{"version", &Rollback::version},
                                      Member{"manifestSha256", &Rollback::manifest_sha256},
                                      Member{"reason", &Rollback::reason}};
};

template <>
struct RecordMembers<Decision> {
  static constexpr std::tuple members{
      Member{"schema", &Decision::schema},
      Member{"appId", &Decision::app_id},
      Member{"type", &Decision::type},
      Member{"component", &Decision::component},
      Member{"platform", &Decision::platform},
      Member{"channel", &Decision::channel},
      Member{"version", &Decision::version},
      Member{"highestVersion", &Decision::highest_version},
      Member{"sequence", &Decision::sequence},
      Member{"rootVersion", &Decision::root_version},
      Member{"manifestSha256", &Decision::manifest_sha256},
      Member{"manifestSize", &Decision::manifest_size},
      Member{"mode", &Decision::mode},
      Member{"issuedAt", &Decision::issued_at},
      Member{"expiresAt", &Decision::expires_at},
      Member{"rollbackOf", &Decision::rollback_of},
      Member{"retirements", &Decision::retirements},
  };
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

}  // namespace distribution
