/*
 * Ties the JSON member names of a manifest to the struct fields that hold their values, as
 * compile-time tables. take_record reads a whole document through them, and the quick reader puts
 * file records through the FileEntry table by itself, so an edit here reaches both ways of
 * reading.
 */
#pragma once
// The member tables of the manifest's records (see protocol/record_members.hpp).

#include <string_view>
#include <tuple>

#include "distribution/manifest.hpp"
#include "protocol/record_members.hpp"

namespace distribution {

// Member tables of the manifest's records. A record that stands in a list goes by
// `list_item` in the errors of its reading.
template <>
struct RecordMembers<FileEntry> {
  // kWritesBlocks takes its bit from the place of "blocks" in this list: fourth, so 8. Reordering
  // moves the bit along, but after a renaming the mask would be 0 and the quick reader would
  // report no file as writing "blocks".
  static constexpr std::tuple members{
      Member{"path", &FileEntry::path}, Member{"size", &FileEntry::size}, Member{"sha256", &FileEntry::sha256},
      Member{"blocks", &FileEntry::blocks, Absent::empty}, Member{"kind", &FileEntry::kind}};
  static constexpr std::string_view list_item = "file";
};

template <>
struct RecordMembers<Provides> {
  static constexpr std::tuple members{Member{"launcherApi", &Provides::launcher_api},
                                      Member{"contentApi", &Provides::content_api},
                                      Member{"networkProtocol", &Provides::network_protocol},
                                      Member{"mapFormat", &Provides::map_format, Absent::empty}};
};

template <>
struct RecordMembers<Requires> {
  // An absent list and an empty one look the same in these fields, so the shape rules check the
  // written names on the JSON object.
  static constexpr std::tuple members{Member{"launcherApi", &Requires::launcher_api, Absent::empty},
                                      Member{"contentApi", &Requires::content_api, Absent::empty},
                                      Member{"mapFormat", &Requires::map_format, Absent::empty}};
};

template <>
struct RecordMembers<Bundle> {
  static constexpr std::tuple members{Member{"id", &Bundle::id},
                                      Member{"revision", &Bundle::revision},
                                      Member{"usage", &Bundle::usage},
                                      Member{"dependsOn", &Bundle::depends_on},
                                      Member{"fileIndexes", &Bundle::file_indexes},
                                      Member{"mapFormat", &Bundle::map_format, Absent::empty}};
  static constexpr std::string_view list_item = "bundle";
};

template <>
struct RecordMembers<Manifest> {
  // "requires" is a C++ keyword, hence the field name requirements. "bundles" may be absent, as it
  // must be for launcher and system manifests; check_archive tells absent from empty by the
  // pointer in Reading, not by this field.
  static constexpr std::tuple members{
      Member{"schema", &Manifest::schema},     Member{"appId", &Manifest::app_id},
      Member{"type", &Manifest::type},         Member{"component", &Manifest::component},
      Member{"platform", &Manifest::platform}, Member{"version", &Manifest::version},
      Member{"sources", &Manifest::sources},   Member{"requires", &Manifest::requirements},
      Member{"provides", &Manifest::provides}, Member{"archive", &Manifest::archive},
      Member{"files", &Manifest::files},       Member{"bundles", &Manifest::bundles, Absent::empty}};
};

}  // namespace distribution
