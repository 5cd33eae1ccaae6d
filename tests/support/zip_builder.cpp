/*
 * Writes a ZIP archive into one string from a layout whose overrides may contradict the real data.
 * The first pass writes local headers and payloads and remembers each offset and payload; the
 * second writes the central directory from them, and the end records follow. Overrides are written
 * as given and not checked against each other. ZIP64 fields are added only where the layout asks
 * for them, not because a value is large.
 */
#include "support/zip_builder.hpp"

#include <zlib.h>

#include <stdexcept>

namespace disk_test {

namespace {

// Little-endian, as ZIP requires, and higher bits are dropped: 65537 is written as 1. The wider
// writers build on this one, low half first.
void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xffff);
  put16(out, (v >> 16) & 0xffff);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, v & 0xffffffff);
  put32(out, v >> 32);
}

// All ones in a 32-bit field tells a reader to take the value from the ZIP64 extra field.
std::uint64_t narrow(bool zip64, std::uint64_t v) { return zip64 ? 0xffffffff : v; }

}  // namespace

std::string deflate_raw(std::string_view data) {
  z_stream z{};
  // Negative window bits produce a bare DEFLATE stream; ZIP entries carry no zlib header or
  // checksum.
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the worst-case size, so a single call with Z_FINISH can complete the
  // stream; the string is then cut to the bytes produced.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string unicode_path_extra(std::string_view raw, std::string_view name) {
  std::string body;
  body += '\x01';
  // The checksum covers the raw header name, which lets a reader notice that the record no longer
  // belongs to it.
  put32(body, crc_of(raw));
  body += name;
  std::string extra;
  put16(extra, 0x7075);
  // Counts the version byte, the checksum and the name, so a 3-byte name gives 8.
  put16(extra, body.size());
  return extra + body;
}

std::string build_zip(const ZipLayout& layout) {
  std::string out;
  std::vector<std::uint64_t> offsets;
  std::vector<std::string> payloads;
  for (const ZipEntryLayout& e : layout.entries) {
    // An explicit payload replaces only the stored bytes; the checksum and uncompressed size still
    // come from data unless overridden as well.
    std::string payload = e.payload ? *e.payload : (e.method == 8 ? deflate_raw(e.data) : e.data);
    std::uint32_t crc = e.crc.value_or(crc_of(e.data));
    std::uint64_t uncompressed = e.uncompressed.value_or(e.data.size());
    std::uint64_t compressed = e.compressed.value_or(payload.size());
    std::string name = e.local_name.value_or(e.name);
    std::string extra = e.local_extra;
    if (e.zip64) {
      put16(extra, 1);
      // Two 8-byte sizes. The central copy adds the offset and so holds 24 bytes.
      put16(extra, 16);
      put64(extra, uncompressed);
      put64(extra, compressed);
    }
    offsets.push_back(out.size());
    put32(out, 0x04034b50);
    put16(out, e.zip64 ? 45 : 20);
    // Flag bit 3 announces that the checksum and sizes follow the payload, which is why the header
    // fields below are zero in that case.
    put16(out, e.flags | (e.descriptor ? 8 : 0));
    put16(out, e.local_method.value_or(e.method));
    put16(out, 0);       // time
    put16(out, 0x5821);  // date
    put32(out, e.descriptor ? 0 : crc);
    put32(out, e.descriptor ? 0 : narrow(e.zip64, compressed));
    put32(out, e.descriptor ? 0 : narrow(e.zip64, uncompressed));
    put16(out, name.size());
    put16(out, extra.size());
    out += name;
    out += extra;
    out += payload;
    if (e.descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      if (e.zip64) {
        put64(out, compressed);
        put64(out, uncompressed);
      } else {
        put32(out, compressed);
        put32(out, uncompressed);
      }
    }
    payloads.push_back(std::move(payload));
  }

  std::uint64_t directory_offset = out.size();
  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    const ZipEntryLayout& e = layout.entries[i];
    std::uint32_t crc = e.crc.value_or(crc_of(e.data));
    std::uint64_t uncompressed = e.uncompressed.value_or(e.data.size());
    // The most specific override wins: with compressed 20 and central_compressed 30, the local
    // header says 20 and the directory 30.
    std::uint64_t compressed = e.central_compressed.value_or(e.compressed.value_or(payloads[i].size()));
    // The offsets are complete by now, so an entry may point at an earlier or a later header. The
    // index must be below the number of entries.
    std::uint64_t offset = offsets[e.header_of.value_or(i)];
    std::string extra = e.central_extra;
    if (e.zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, uncompressed);
      put64(extra, compressed);
      put64(extra, offset);
    }
    put32(out, 0x02014b50);
    put16(out, e.made_by);
    put16(out, e.zip64 ? 45 : 20);
    put16(out, e.flags | (e.descriptor ? 8 : 0));
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x5821);
    put32(out, crc);
    put32(out, narrow(e.zip64, compressed));
    put32(out, narrow(e.zip64, uncompressed));
    put16(out, e.name.size());
    put16(out, extra.size());
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, e.external);
    put32(out, narrow(e.zip64, offset));
    out += e.name;
    out += extra;
  }
  std::uint64_t directory_size = out.size() - directory_offset;
  std::uint64_t count = layout.count.value_or(layout.entries.size());
  if (layout.zip64_end) {
    std::uint64_t record_offset = out.size();
    put32(out, 0x06064b50);
    // Size of the rest of this record, without the signature and this field: 2 + 2 + 4 + 4 + 4 * 8
    // = 44.
    put64(out, 44);
    put16(out, (3 << 8) | 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, directory_size);
    put64(out, directory_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    // The locator leads back to the ZIP64 record, so its offset had to be saved before that record
    // was written.
    put64(out, record_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // With ZIP64 end records the old fields hold all ones and the real values stand only in the
  // record above.
  put16(out, layout.zip64_end ? 0xffff : count);
  put16(out, layout.zip64_end ? 0xffff : count);
  put32(out, layout.zip64_end ? 0xffffffff : directory_size);
  put32(out, layout.zip64_end ? 0xffffffff : directory_offset);
  put16(out, layout.comment.size());
  out += layout.comment;
  return out;
}

}  // namespace disk_test
