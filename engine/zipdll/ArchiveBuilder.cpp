/*
 * Builds one ZIP archive from a list of files and returns how many went in, or 0 when no archive
 * was published. The archive stays pending while the files are added one after another; after the
 * last one the central directory is appended, the whole is synced, and only then is it given its
 * name. Each file is opened, copied through a read loop that feeds either the store or the deflate
 * path, then read back from the archive before it counts as added. A file that fails is cut off
 * the end of the archive and the next one is tried, while a failure of the archive itself ends the
 * run. Files must be added strictly in sequence, because offsets and rollback both rely on the
 * archive's current end.
 */
#include "ArchiveBuilder.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

#include "CompressionPlan.h"
#include "Deflater.h"
#include "EngineFiles.h"
#include "EntryReadBack.h"
#include "ZipDllApi.h"
#include "ZipLayout.h"
#include "rules/ConsoleCharset.h"
#include "rules/PathRules.h"
#include "rules/ProgressLine.h"
#include "rules/TextRules.h"

namespace coffrelis {

namespace {

// Upper limit of one read, 1 MiB; smaller files get a smaller buffer in Pump.
constexpr size_t kReadChunk = 1 << 20;

std::string WithReason(const std::string& text, const std::string& reason) {
  return reason.empty() ? text : text + " (" + reason + ")";
}

// Compares what follows the last dot, ignoring case: "a.tar.GZ" is tested as "gz", never as
// "tar.gz". A name without a dot matches nothing.
bool IsStoredSuffix(const std::string& name, const std::vector<std::string>& suffixes) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::u32string suffix = FoldCase(std::string_view(name).substr(dot + 1));
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& s) { return FoldCase(s) == suffix; });
}

// Why an entry could not be written. A source failure leaves that file out;
// an archive failure ends the whole archive.
enum class Failure {
  kNone,
  kSourceRead,
  kSourceChanged,
  kCompressor,
  kVerify,
  // The one failure for which AddFile's switch gives up the archive instead of the file.
  kArchiveWrite,
};

struct Outcome {
  Failure failure = Failure::kNone;
  std::string reason;
};

// Totals of one pass over the source: in counts bytes read, out bytes appended to the archive, and
// crc covers the bytes read. pieces stays empty for a stored entry.
struct Copied {
  uint64_t in = 0;
  uint64_t out = 0;
  uint32_t crc = 0;
  std::vector<uint64_t> pieces;  // the deflated data's pieces, as ReadEntryBack takes them
};

// Writes one entry's data: the file's bytes deflated, or stored as they are.
// Tells progress, after every read and while the compressor waits for its
// workers, how many of the file's bytes are compressed (or stored) so far.
class EntryData {
 public:
  using Progress = std::function<void(uint64_t compressed)>;
  EntryData(SourceFile& source, PendingArchive& archive, Progress progress)
      : source_(source), archive_(archive), progress_(std::move(progress)) {}

  // The final empty piece passes through here too and adds nothing to either total.
  Outcome Store(Copied& copied) {
    compressed_ = 0;
    return Pump(copied, [&](std::span<const uint8_t> piece, bool, Outcome& outcome) {
      if (!archive_.Append(piece.data(), piece.size(), outcome.reason)) {
        outcome.failure = Failure::kArchiveWrite;
        // A false return stops Pump, which hands back the outcome just filled in.
        return false;
      }
      copied.out += piece.size();
      compressed_ += piece.size();
      return true;
    });
  }

  Outcome Deflate(const DeflateSettings& settings, Copied& copied) {
    Outcome outcome;
    compressed_ = 0;
    CompressorProgress told;
    if (progress_) {
      // The figure is kept as well as reported, so that Pump's own call after each read repeats
      // the latest value.
      told.report = [this](uint64_t compressed) {
        compressed_ = compressed;
        progress_(compressed_);
      };
    }
    std::unique_ptr<Compressor> compressor =
        MakeDeflater(settings, outcome.reason, std::move(told));
    if (!compressor) return {Failure::kCompressor, outcome.reason};
    // Each compressed piece goes to the archive as soon as it is ready.
    bool write_failed = false;
    // Feed only answers true or false, so write_failed remembers whether the archive or the
    // compressor was at fault. Each successful call adds one length to pieces, whose sum therefore
    // equals copied.out.
    const Compressor::Sink write = [&](std::string_view piece, std::string& reason) {
      write_failed = !archive_.Append(piece.data(), piece.size(), reason);
      if (!write_failed) {
        copied.out += piece.size();
        copied.pieces.push_back(piece.size());
      }
      return !write_failed;
    };
    // The empty piece at end of file arrives with last set, and that is what ends the deflate
    // stream.
    return Pump(copied, [&](std::span<const uint8_t> piece, bool last, Outcome& result) {
      if (compressor->Feed(piece, last, write, result.reason)) return true;
      result.failure = write_failed ? Failure::kArchiveWrite : Failure::kCompressor;
      return false;
    });
  }

 private:
  // Reads the source to its end, keeping its CRC and size, and hands each
  // piece (an empty one last) to take.
  template <typename Take>
  Outcome Pump(Copied& copied, Take take) {
    // Starting from zero matters on a second pass, when WriteEntry calls Store with the totals
    // Deflate left behind.
    copied = Copied{};
    Outcome outcome;
    // No larger than the file and the read that finds its end: most files are small.
    buffer_.resize(static_cast<size_t>(std::min<uint64_t>(kReadChunk, source_.Info().size + 1)));
    // The buffer holds at least one byte even for an empty file, so a read of 0 bytes does mean
    // the end. A 100-byte file gets 101 bytes: one read can return all 100, the next returns 0.
    for (;;) {
      size_t got = 0;
      if (!source_.Read(buffer_.data(), buffer_.size(), got, outcome.reason)) {
        outcome.failure = Failure::kSourceRead;
        return outcome;
      }
      copied.crc = libdeflate_crc32(copied.crc, buffer_.data(), got);
      copied.in += got;
      // A file growing while it is read is refused once it passes the size
      // it had when opened, rather than followed for as long as it grows.
      if (copied.in > source_.Info().size) return {Failure::kSourceChanged, {}};
      if (!take(std::span<const uint8_t>(buffer_.data(), got), got == 0, outcome)) return outcome;
      if (progress_) progress_(compressed_);
      // A file that ended early also leaves here without failure; WriteEntry finds it by comparing
      // copied.in with the size at opening.
      if (got == 0) return outcome;
    }
  }

  SourceFile& source_;
  PendingArchive& archive_;
  Progress progress_;
  // Source bytes handled so far in the current pass, set by Store after each append or by the
  // compressor's report.
  uint64_t compressed_ = 0;
  std::vector<uint8_t> buffer_;
};

class Builder {
 public:
  // Both arguments are kept by reference and must outlive the builder.
  Builder(const ArchiveRequest& request, const Reporter& report)
      : request_(request), report_(report) {}

  int32_t Run() {
    const std::string& archive_path = request_.archive_path;
    std::string reason;
    if (request_.files.empty()) {
      report_(ZIPDLL_ERR_REQUEST, "Aucun fichier " A_GRAVE " ajouter : " + archive_path);
      return 0;
    }
    if (!archive_.Create(archive_path, reason)) {
      report_(ZIPDLL_ERR_CREATE_ARCHIVE,
              WithReason("Cr" E_ACUTE "ation impossible de l'archive : " + archive_path, reason));
      return 0;
    }
    // AddFile has already reported the reason when it returns false.
    for (const std::string& file : request_.files) {
      if (!AddFile(file)) return 0;
    }
    // Every file was left out and reported on its own, so nothing is published and no further
    // message is needed.
    if (entries_.empty()) return 0;
    if (!Finish(reason)) {
      ReportWriteFailure(reason);
      return 0;
    }
    switch (archive_.Publish(reason)) {
      case PendingArchive::PublishResult::kOk:
        return static_cast<int32_t>(entries_.size());
      case PendingArchive::PublishResult::kNameTaken:
        report_(ZIPDLL_ERR_ARCHIVE_EXISTS, "Archive d" E_ACUTE "j" A_GRAVE
                                           " existante, rien n'est remplac" E_ACUTE " : " +
                                               archive_path);
        return 0;
      // Leaves the switch for the general naming error below it.
      case PendingArchive::PublishResult::kFailed:
        break;
    }
    report_(ZIPDLL_ERR_NAME_ARCHIVE,
            WithReason("Impossible de nommer l'archive : " + archive_path, reason));
    return 0;
  }

 private:
  void ReportWriteFailure(const std::string& reason) {
    report_(ZIPDLL_ERR_WRITE_ARCHIVE,
            WithReason(E_ACUTE_CAPITAL "criture impossible de l'archive : " + request_.archive_path,
                       reason));
  }

  // False when the archive itself can no longer be written.
  bool AddFile(const std::string& path) {
    const std::string name = EntryNameOf(path);
    if (!request_.hidden_files && IsHiddenFile(path)) {
      report_(ZIPDLL_ERR_HIDDEN, "Fichier cach" E_ACUTE " non ajout" E_ACUTE " : " + path);
      // True although the file is not taken: the remaining files can still be added.
      return true;
    }
    SourceFile source;
    std::string reason;
    switch (source.Open(path, reason)) {
      case SourceFile::OpenResult::kOk:
        break;
      case SourceFile::OpenResult::kNotRegular:
        report_(ZIPDLL_ERR_NOT_REGULAR, "Pas un fichier ordinaire, non ajout" E_ACUTE " : " + path);
        return true;
      case SourceFile::OpenResult::kFailed:
        report_(ZIPDLL_ERR_OPEN_SOURCE, WithReason("Ouverture impossible : " + path, reason));
        return true;
    }
    // The end of the archive before this file's header, and the point to return to if the file is
    // refused.
    const uint64_t entry_start = archive_.Size();
    zip::Entry entry;
    const Outcome outcome = WriteEntry(source, path, name, entry);
    // Sent before the outcome is examined, so the closing report goes out on every path, including
    // those that end the archive.
    if (request_.progress)
      request_.progress(path, entry.uncompressed_size, source.Info().size, true);
    switch (outcome.failure) {
      case Failure::kNone:
        if (request_.verbose) {
          report_(ZIPDLL_NOTICE, "Ajout" E_ACUTE " : " + path + " (" +
                                     std::to_string(entry.uncompressed_size) + " -> " +
                                     std::to_string(entry.compressed_size) + " octets)");
        }
        entries_.push_back(std::move(entry));
        // Reached only for a file that was taken; one left out has no effect on the archive's
        // access.
        archive_.LimitAccessTo(source.Info().access);
        return true;
      // No truncation here, since the whole archive is abandoned.
      case Failure::kArchiveWrite:
        ReportWriteFailure(outcome.reason);
        return false;
      case Failure::kSourceRead:
        report_(ZIPDLL_ERR_READ_SOURCE, WithReason("Lecture impossible : " + path, outcome.reason));
        break;
      case Failure::kSourceChanged:
        report_(ZIPDLL_ERR_SOURCE_CHANGED,
                "Fichier modifi" E_ACUTE " pendant sa lecture, non ajout" E_ACUTE " : " + path);
        break;
      case Failure::kCompressor:
        report_(ZIPDLL_ERR_COMPRESS, WithReason("Erreur de compression : " + path, outcome.reason));
        break;
      case Failure::kVerify:
        report_(ZIPDLL_ERR_VERIFY, WithReason("V" E_ACUTE "rification " E_ACUTE "chou" E_ACUTE
                                              "e, non ajout" E_ACUTE " : " +
                                                  path,
                                              outcome.reason));
        break;
    }
    // The file is left out: take back what was written of it.
    std::string reason_truncate;
    // If the archive held 500 bytes before this file, it goes back to 500, and the next local
    // header starts there. Should this fail, stray bytes would remain between entries, so the
    // archive is given up.
    if (!archive_.TruncateTo(entry_start, reason_truncate)) {
      ReportWriteFailure(reason_truncate);
      return false;
    }
    return true;
  }

  // Writes the local header and the data, then rewrites the header with the
  // CRC and sizes. A file that does not shrink is stored instead; a file
  // whose bytes differ from what it held when opened is refused.
  Outcome WriteEntry(SourceFile& source, const std::string& path, const std::string& name,
                     zip::Entry& entry) {
    const SourceInfo& info = source.Info();
    entry.name = name;
    entry.local_header_offset = archive_.Size();
    // Decided from the size at opening, before any data is written. The header is later rewritten
    // in place, so its length must not change once the data follows it.
    entry.zip64_sizes = zip::NeedsZip64Sizes(info.size);
    entry.modified = zip::ToDosDateTime(LocalTimeOf(info.modified_unix));
    entry.modified_unix = info.modified_unix;
    entry.external_attributes = info.external_attributes;
    // Three independent reasons to store: level 0 or below, a listed suffix, or a size that
    // deflate cannot reduce.
    const bool store = request_.level <= 0 || IsStoredSuffix(name, request_.store_suffixes) ||
                       !DeflateCanShrink(info.size);
    entry.method = store ? zip::kMethodStored : zip::kMethodDeflated;
    entry.maximum_compression = request_.level >= 8;

    Outcome outcome;
    const std::string header = zip::LocalHeader(entry);
    if (!archive_.Append(header.data(), header.size(), outcome.reason)) {
      return {Failure::kArchiveWrite, outcome.reason};
    }
    const uint64_t data_start = archive_.Size();
    // What the line shows never goes back: a file that does not shrink is
    // read again to be stored.
    uint64_t shown = 0;
    // Both figures are capped at the file's size and the maximum is kept, so when a second pass
    // restarts from 0 the line stands still until it catches up.
    const auto tell = [&](uint64_t compressed, uint64_t proved) {
      shown =
          std::max(shown, WorkDone(std::min(compressed, info.size), std::min(proved, info.size)));
      request_.progress(path, shown, info.size, false);
    };
    EntryData::Progress progress;
    ReadBackProgress proving;
    if (request_.progress) {
      progress = [&](uint64_t compressed) { tell(compressed, 0); };
      // Read-back begins once all data is written, so the compressed part counts as complete.
      proving = [&](uint64_t proved) { tell(info.size, proved); };
    }
    EntryData data(source, archive_, std::move(progress));
    Copied copied;
    // Computed for stored entries too, because the chunk size also feeds largest_piece below.
    const DeflateSettings settings = CompressionSettings(info.size);
    outcome = store ? data.Store(copied) : data.Deflate(settings, copied);
    if (outcome.failure != Failure::kNone) return outcome;
    // Equality counts as no gain: 1000 bytes deflated to 1000 are stored.
    if (!store && copied.out >= copied.in) {
      const Copied deflated = copied;
      entry.method = zip::kMethodStored;
      // Cuts back to the data, not to the entry's start, so the local header already written stays
      // in place.
      if (!archive_.TruncateTo(data_start, outcome.reason))
        return {Failure::kArchiveWrite, outcome.reason};
      if (!source.Rewind(outcome.reason)) return {Failure::kSourceRead, outcome.reason};
      outcome = data.Store(copied);
      if (outcome.failure != Failure::kNone) return outcome;
      // The file was read twice, and both passes must have seen the same bytes.
      if (copied.crc != deflated.crc || copied.in != deflated.in)
        return {Failure::kSourceChanged, {}};
    }
    // Checked after the last read of the source. A file of 100 bytes that yielded only 80 is
    // refused here.
    if (copied.in != info.size || !source.Unchanged()) return {Failure::kSourceChanged, {}};
    entry.crc32 = copied.crc;
    entry.uncompressed_size = copied.in;
    entry.compressed_size = copied.out;
    const std::string final_header = zip::LocalHeader(entry);
    // Overwrites the first header at its recorded offset; the archive's end does not move.
    if (!archive_.WriteAt(entry.local_header_offset, final_header.data(), final_header.size(),
                          outcome.reason)) {
      return {Failure::kArchiveWrite, outcome.reason};
    }
    const uint64_t largest_piece =
        settings.chunk_size != 0 ? settings.chunk_size : kDefaultChunkSize;
    // Reads from the archive, not from the source, and compares with the CRC and sizes just
    // recorded in entry.
    switch (ReadEntryBack(archive_, data_start, entry, copied.pieces, largest_piece, outcome.reason,
                          proving)) {
      case ReadBack::kMatches:
        return {};
      case ReadBack::kDiffers:
        return {Failure::kVerify, outcome.reason};
      case ReadBack::kUnreadable:
        // Data that cannot be read back is treated as an archive failure and ends everything,
        // whereas a mismatch only drops this file.
        break;
    }
    return {Failure::kArchiveWrite, outcome.reason};
  }

  DeflateSettings CompressionSettings(uint64_t file_size) const {
    DeflateSettings settings;
    settings.level = std::min(request_.level, 9);
    // The plan applies only when the request fixes neither value. If it gives just one, the other
    // is derived: 4 threads and no chunk size means ChunkSizeFor(file_size, 4), with
    // chunks_in_flight left at its default.
    if (request_.threads == 0 && request_.chunk_size == 0) {
      const CompressionPlan plan = PlanCompression(file_size, UsableCores());
      settings.threads = plan.threads;
      settings.chunk_size = plan.chunk_size;
      settings.chunks_in_flight = plan.chunks_in_flight;
      return settings;
    }
    settings.threads = request_.threads != 0 ? request_.threads : UsableCores();
    settings.chunk_size =
        request_.chunk_size != 0 ? request_.chunk_size : ChunkSizeFor(file_size, settings.threads);
    return settings;
  }

  bool Finish(std::string& reason) {
    const uint64_t central_offset = archive_.Size();
    std::string tail;
    for (const zip::Entry& entry : entries_) tail += zip::CentralHeader(entry);
    // Taken before the end records join the same string: central headers of 60 and 70 bytes give
    // 130.
    const uint64_t central_size = tail.size();
    const bool zip64_entries = std::any_of(entries_.begin(), entries_.end(), zip::UsesZip64);
    tail += zip::EndRecords(entries_.size(), central_offset, central_size, zip64_entries);
    // The sync comes last, so that Publish names an archive whose contents have already been
    // flushed.
    return archive_.Append(tail.data(), tail.size(), reason) && archive_.Sync(reason);
  }

  const ArchiveRequest& request_;
  const Reporter& report_;
  PendingArchive archive_;
  // Accepted files in archive order; they supply the central directory, and their number is the
  // result of Run.
  std::vector<zip::Entry> entries_;
};

}  // namespace

// The builder lives for this one statement, and its pending archive is released with it whether or
// not it was published.
int32_t BuildArchive(const ArchiveRequest& request, const Reporter& report) {
  return Builder(request, report).Run();
}

}  // namespace coffrelis
