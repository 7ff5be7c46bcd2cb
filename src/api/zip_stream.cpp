#include "api/zip_stream.h"

#include "api/zip_ahead.h"

#include "api/download.h"
#include "api/zip_crc.h"
#include "base/pagebuffer.h"
#include "http/dates.h"
#include "http/ranges.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "stores/crcs.h"
#include "stores/sending.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace kivo {

namespace {

constexpr size_t kReadBlock = 1 << 20;
// Between two pieces of one member the laptop's Stop is looked at.
constexpr int64_t kPieceForStop = int64_t{4} << 20;

const std::string& zeroBlock() {
  static const std::string zeros(kReadBlock, '\0');
  return zeros;
}

uint32_t zeroBlockCrc() {
  static const uint32_t crc = zipCrc(0, zeroBlock().data(), kReadBlock);
  return crc;
}

bool allZero(const char* p, size_t n) { return n <= kReadBlock && std::memcmp(p, zeroBlock().data(), n) == 0; }

// A whole small member, read once for its CRC and its bytes.
bool readWhole(osFile fd, int64_t size, std::string* out) {
  out->assign(static_cast<size_t>(size), '\0');
  return readAllAt(fd, 0, out->data(), out->size());
}

// ---- preconditions, with the zip's own entity tag ----

std::string_view trimList(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == ',')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == ',')) s.remove_suffix(1);
  return s;
}

// Whether a list of entity tags holds "*" or our tag (weakly compared, as If-None-Match does;
// strongly for If-Match, where a weak tag never matches).
bool listMatches(std::string_view list, std::string_view etag, bool strong) {
  size_t at = 0;
  while (at < list.size()) {
    size_t comma = list.find(',', at);
    std::string_view item = trimList(list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (item == "*") return true;
    if (item.substr(0, 2) == "W/") {
      if (!strong && item.substr(2) == etag) return true;
    } else if (item == etag) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return false;
}

enum class verdict { serve, notModified, failed };

verdict preconditions(const request& r, const zipJob& job) {
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  std::string ifMatch = header(r, "If-Match");
  if (!ifMatch.empty()) {
    if (!listMatches(ifMatch, job.etag, true)) return verdict::failed;
  } else if (auto t = parseHTTPDate(header(r, "If-Unmodified-Since")); t && job.newest > *t) {
    return verdict::failed;
  }
  std::string ifNoneMatch = header(r, "If-None-Match");
  if (!ifNoneMatch.empty()) {
    if (listMatches(ifNoneMatch, job.etag, false)) return getOrHead ? verdict::notModified : verdict::failed;
  } else if (getOrHead) {
    if (auto t = parseHTTPDate(header(r, "If-Modified-Since")); t && job.newest != 0 && job.newest <= *t)
      return verdict::notModified;
  }
  return verdict::serve;
}

// The Range to honour: none when If-Range names another version (a date must equal the zip's
// Last-Modified, a tag must be ours and strong).
std::string rangeToHonour(const request& r, const zipJob& job) {
  std::string range = header(r, "Range");
  std::string ifRange = header(r, "If-Range");
  if (range.empty() || ifRange.empty()) return range;
  std::string_view v = trimList(ifRange);
  if (!v.empty() && (v.front() == '"' || v.substr(0, 2) == "W/")) return v == job.etag ? range : "";
  auto t = parseHTTPDate(v);
  return t && job.newest != 0 && *t == job.newest ? range : "";
}

// ---- the body ----

// Runs of at least this many whole small members are read ahead; a shorter one is not worth a
// thread.
constexpr size_t kAheadRun = 16;

struct zipSender {
  response& w;
  const zipJob& job;
  std::vector<countHook> counters;                   // one per row
  outBuffer pending;                                 // bytes not yet written
  std::vector<uint32_t> crcs;                        // each member's CRC, once known
  std::vector<char> crcKnown;
  std::vector<std::pair<uint32_t, int64_t>> owed;    // member bytes in pending, by row
  int64_t smallIndex = -1;                           // the small member whose bytes are in small
  std::string small;
  std::unique_ptr<crcAhead> ahead;  // started at the first large member whose CRC is not kept

  bool flush() {
    if (pending.size == 0) return true;
    bool ok = writeBody(w, pending.view());
    pending.size = 0;
    if (ok) {
      for (auto [row, n] : owed) counters[row](n);
    }
    owed.clear();
    return ok;
  }

  bool put(std::string_view bytes) {
    if (bytes.size() > pending.room()) {
      if (!flush()) return false;
      if (bytes.size() > pending.room()) return writeBody(w, bytes);
    }
    std::memcpy(pending.bytes.get() + pending.size, bytes.data(), bytes.size());
    pending.size += bytes.size();
    return pending.size < kPendingLimit || flush();
  }

  bool stopped(size_t i) const { return isStoppedOnLaptop(job.rows[job.rowOf[i]].name); }

  bool loadSmall(size_t i) {
    if (smallIndex == static_cast<int64_t>(i)) return true;
    openMember f;
    if (!openExact(job.paths[i], job.z.members[i], &f) || !readWhole(f.fd, job.z.members[i].size, &small)) return false;
    smallIndex = static_cast<int64_t>(i);
    return true;
  }

  // Member i's CRC: asked for by its header and again by its central entry, looked up once.
  bool crcOf(size_t i, uint32_t* crc) {
    if (crcKnown[i]) {
      *crc = crcs[i];
      return true;
    }
    if (!findCrc(i, crc)) return false;
    crcs[i] = *crc;
    crcKnown[i] = 1;
    return true;
  }

  bool findCrc(size_t i, uint32_t* crc) {
    const zipMember& m = job.z.members[i];
    if (auto known = knownCrc(job.paths[i], m.size, m.mtimeNs)) {
      *crc = *known;
      return true;
    }
    if (m.size <= kSmallMember) {
      if (!loadSmall(i)) return false;
      *crc = zipCrc(0, small.data(), small.size());
      keepCrc(job.paths[i], m.size, m.mtimeNs, *crc);
      return true;
    }
    if (!ahead) ahead = std::make_unique<crcAhead>(job, i);
    ahead->await(i);
    return memberCrc(job.paths[i], m.size, m.mtimeNs, crc);
  }

  // Member i's bytes from offset at (within the member) for n bytes.
  bool memberBytes(size_t i, int64_t at, int64_t n) {
    const zipMember& m = job.z.members[i];
    uint32_t row = job.rowOf[i];
    if (m.size <= kSmallMember) {
      owed.emplace_back(row, n);
      if (smallIndex == static_cast<int64_t>(i))
        return put(std::string_view(small).substr(static_cast<size_t>(at), static_cast<size_t>(n)));
      // its CRC was kept: its bytes go straight into what is to be written, copied once
      openMember f;
      if (!openExact(job.paths[i], m, &f)) return false;
      // pending is below kPendingLimit between puts, so a small member always has room
      if (!readAllAt(f.fd, at, pending.bytes.get() + pending.size, static_cast<size_t>(n))) return false;
      pending.size += static_cast<size_t>(n);
      return pending.size < kPendingLimit || flush();
    }
    if (!flush()) return false;
    openMember f;
    if (!openExact(job.paths[i], m, &f)) return false;
    while (n > 0) {
      if (stopped(i)) return false;
      int64_t piece = std::min(n, kPieceForStop);
      if (!sendFile(w, f.fd, at, piece, counters[row])) return false;
      at += piece;
      n -= piece;
    }
    return true;
  }

  // Small member i whole, its header then its bytes: they are read once, into the place they are
  // written from, the header (which names their CRC) filled in after them.
  bool wholeSmall(size_t i) {
    const zipMember& m = job.z.members[i];
    auto head = static_cast<size_t>(localHeaderSize(m));
    auto size = static_cast<size_t>(m.size);
    if (pending.room() < head + size && !flush()) return false;
    uint32_t crc = 0;
    auto known = crcKnown[i] ? std::optional(crcs[i]) : knownCrc(job.paths[i], m.size, m.mtimeNs);
    if (!appendSmallMember(job, i, pending, known, &crc)) return false;
    if (!known) keepCrc(job.paths[i], m.size, m.mtimeNs, crc);
    crcs[i] = crc;
    crcKnown[i] = 1;
    owed.emplace_back(job.rowOf[i], m.size);
    return pending.size < kPendingLimit || flush();
  }

  // Members [i, j), all whole and small, read ahead of their sending.
  bool smallRun(size_t i, size_t j) {
    if (!flush()) return false;
    smallAhead ahead(job, i, j);
    while (auto* b = ahead.next()) {
      if (!b->ok) return false;
      for (auto [k, crc] : b->crcs) {
        crcs[k] = crc;
        crcKnown[k] = 1;
      }
      bool ok = writeBody(w, b->bytes.view());
      if (ok) {
        for (auto [row, n] : b->owed) counters[row](n);
      }
      size_t end = b->end;
      ahead.sent();
      if (!ok || (end < j && stopped(end))) return false;
    }
    return true;
  }

  // The first member from i on that is not whole and small within [.., to): the end of a run.
  size_t runEnd(size_t i, int64_t to) const {
    const zipLayout& z = job.z;
    size_t j = i;
    while (j < z.members.size() && z.members[j].size <= kSmallMember &&
           z.localAt[j] + localHeaderSize(z.members[j]) + z.members[j].size <= to)
      ++j;
    return j;
  }

  // The zip's bytes [from, to).
  bool send(int64_t from, int64_t to) {
    const zipLayout& z = job.z;
    int64_t p = from;
    if (p < z.centralStart) {
      size_t i = static_cast<size_t>(std::upper_bound(z.localAt.begin(), z.localAt.end(), p) - z.localAt.begin() - 1);
      for (; i < z.members.size() && p < to; ++i) {
        if (stopped(i)) return false;
        const zipMember& m = z.members[i];
        int64_t headAt = z.localAt[i], dataAt = headAt + localHeaderSize(m), endAt = dataAt + m.size;
        if (p == headAt && endAt <= to && m.size <= kSmallMember && smallIndex != static_cast<int64_t>(i)) {
          if (size_t j = runEnd(i, to); j - i >= kAheadRun) {
            if (!smallRun(i, j)) return false;
            p = z.localAt[j - 1] + localHeaderSize(z.members[j - 1]) + z.members[j - 1].size;
            i = j - 1;
            continue;
          }
          if (!wholeSmall(i)) return false;
          p = endAt;
          continue;
        }
        if (p < dataAt) {
          uint32_t crc = 0;
          if (!crcOf(i, &crc)) return false;
          std::string head = localHeader(m, crc);
          int64_t n = std::min(dataAt, to) - p;
          if (!put(std::string_view(head).substr(static_cast<size_t>(p - headAt), static_cast<size_t>(n)))) return false;
          p += n;
        }
        if (p < endAt && p < to) {
          int64_t n = std::min(endAt, to) - p;
          if (!memberBytes(i, p - dataAt, n)) return false;
          p += n;
        }
      }
    }
    if (p < z.endAt && p < to) {
      size_t j = static_cast<size_t>(std::upper_bound(z.centralAt.begin(), z.centralAt.end(), p) - z.centralAt.begin() - 1);
      for (; j < z.members.size() && p < to; ++j) {
        uint32_t crc = 0;
        if (!crcOf(j, &crc)) return false;
        std::string entry = centralEntry(z.members[j], crc, z.localAt[j]);
        int64_t n = std::min(z.centralAt[j] + static_cast<int64_t>(entry.size()), to) - p;
        if (!put(std::string_view(entry).substr(static_cast<size_t>(p - z.centralAt[j]), static_cast<size_t>(n))))
          return false;
        p += n;
      }
    }
    if (p < to) {
      std::string end = endRecords(z);
      if (!put(std::string_view(end).substr(static_cast<size_t>(p - z.endAt), static_cast<size_t>(to - p)))) return false;
    }
    return flush();
  }
};

}  // namespace

namespace {

// A large file's CRC is read in stripes by a few threads at once and the stripes' CRCs combined,
// so that the first download of a folder of films is not held back by one core's CRC rate.
constexpr int64_t kStripe = int64_t{16} << 20;
constexpr int kCrcThreads = 4;

// The CRC of length bytes of fd from offset; false when reading failed or cancel turned true.
bool crcOfRange(osFile fd, int64_t offset, int64_t length, uLong* out, const std::atomic<bool>* cancel) {
  pageBuffer buf = makePageBuffer(kReadBlock);
  uLong c = crc32(0, nullptr, 0);
  for (int64_t at = offset, end = offset + length; at < end;) {
    if (cancel && cancel->load()) return false;
    size_t want = static_cast<size_t>(std::min<int64_t>(end - at, kReadBlock));
    if (!readAllAt(fd, at, buf.get(), want)) return false;
    // the holes of a sparse file read as zeros: their CRC is known without the table walk
    if (want == kReadBlock && allZero(buf.get(), want)) {
      c = crc32_combine(c, zeroBlockCrc(), static_cast<z_off_t>(kReadBlock));
    } else {
      c = zipCrc(static_cast<uint32_t>(c), buf.get(), want);
    }
    at += static_cast<int64_t>(want);
  }
  *out = c;
  return true;
}

}  // namespace

bool memberCrc(const std::string& path, int64_t size, int64_t mtimeNs, uint32_t* crc, const std::atomic<bool>* cancel) {
  if (auto known = knownCrc(path, size, mtimeNs)) {
    *crc = *known;
    return true;
  }
  openMember f;
  fileInfo info;
  f.fd = openForReading(path, &info);
  if (f.fd == kNoFile || !sameFile(info, zipMember{"", size, mtimeNs})) return false;
  size_t stripes = static_cast<size_t>(std::max<int64_t>(1, (size + kStripe - 1) / kStripe));
  std::vector<uLong> crcs(stripes, 0);
  std::atomic<size_t> nextStripe{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (size_t i; (i = nextStripe++) < stripes && !failed;) {
      int64_t from = static_cast<int64_t>(i) * kStripe;
      if (!crcOfRange(f.fd, from, std::min(kStripe, size - from), &crcs[i], cancel)) failed = true;
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(kCrcThreads);
  try {
    for (size_t t = 1; t < std::min<size_t>(stripes, kCrcThreads); ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // the stripes are shared out as they are taken, so fewer helpers only take longer
  }
  work();
  for (auto& t : helpers) t.join();
  if (failed) return false;
  uLong c = crcs[0];
  for (size_t i = 1; i < stripes; ++i) {
    int64_t len = std::min(kStripe, size - static_cast<int64_t>(i) * kStripe);
    c = crc32_combine(c, crcs[i], static_cast<z_off_t>(len));
  }
  *crc = static_cast<uint32_t>(c);
  keepCrc(path, size, mtimeNs, *crc);
  return true;
}

zipJob makeZipJob(std::vector<zipMember> members, std::vector<std::string> paths, std::vector<uint32_t> rowOf,
                  std::vector<zipRow> rows) {
  zipJob job;
  auto h = sha256Begin();
  for (auto const& m : members) {
    sha256Add(h, m.name);
    sha256Add(h, std::string_view("\0", 1));
    sha256Add(h, std::to_string(m.size) + ":" + std::to_string(m.mtimeNs) + "\n");
    int64_t s = m.mtimeNs / 1000000000;
    job.newest = std::max(job.newest, s);
  }
  job.etag = "\"z" + sha256Hex(h).substr(0, 32) + "\"";
  job.z = layOut(std::move(members));
  job.paths = std::move(paths);
  job.rowOf = std::move(rowOf);
  job.rows = std::move(rows);
  return job;
}

void serveZip(request& r, response& w, const zipJob& job, std::string_view fileName) {
  setHeader(w, "Content-Disposition", attachmentDisposition(fileName));
  setHeader(w, "Cache-Control", "no-store");
  setHeader(w, "ETag", job.etag);
  if (job.newest != 0) setHeader(w, "Last-Modified", formatHTTPDate(job.newest));
  switch (preconditions(r, job)) {
    case verdict::failed:
      w.status = 412;
      return;
    case verdict::notModified:
      w.status = 304;
      return;
    case verdict::serve:
      break;
  }
  setHeader(w, "Content-Type", "application/zip");
  setHeader(w, "Accept-Ranges", "bytes");
  std::vector<byteRange> ranges;
  int64_t total = job.z.total;
  switch (parseRange(rangeToHonour(r, job), total, &ranges)) {
    case rangeResult::ok:
      break;
    case rangeResult::noOverlap:
      setHeader(w, "Content-Range", "bytes */" + std::to_string(total));
      w.headers.erase("ETag");
      w.headers.erase("Last-Modified");
      w.headers.erase("Cache-Control");
      httpError(w, 416, "invalid range: failed to overlap");
      return;
    case rangeResult::invalid:
      w.headers.erase("ETag");
      w.headers.erase("Last-Modified");
      w.headers.erase("Cache-Control");
      httpError(w, 416, "invalid range");
      return;
  }
  // several ranges of a zip are no use to anyone resuming it: they get the whole zip, which the
  // rules allow
  byteRange span{0, total};
  if (ranges.size() == 1) {
    span = ranges[0];
    w.status = 206;
    setHeader(w, "Content-Range", "bytes " + std::to_string(span.start) + "-" +
                                      std::to_string(span.start + span.length - 1) + "/" + std::to_string(total));
  }
  setHeader(w, "Content-Length", std::to_string(span.length));
  if (r.method == "HEAD") return;
  bool fresh = span.start == 0;
  zipSender s{w, job, {}, {}, {}, {}, {}, -1, {}, {}};
  s.crcs.assign(job.z.members.size(), 0);
  s.crcKnown.assign(job.z.members.size(), 0);
  s.counters.reserve(job.rows.size());
  for (auto const& row : job.rows) s.counters.push_back(sendCounter(statFor(row.counter, row.size, fresh), row.name));
  if (!flushBody(w)) return;
  s.send(span.start, span.start + span.length);
}

}  // namespace kivo
