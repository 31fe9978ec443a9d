// The server probe: which guarantees this WebDAV server gives.
//
// Strict mode needs reliable conditional writes (create only when absent, replace only while a
// strong entity tag still matches); append-only mode needs a listing that shows a file just
// written; and some servers answer 502 for a missing file. The probe finds out with real
// requests on a file of a fresh name in ".probe" inside the remote directory, so it never
// writes over sync data and two probes never write one file. On the way it makes the remote
// directory's missing levels (ensure_collection), which stay.
//
// What it concludes (ProbeReport): "If-None-Match" holds when the second create was refused
// with 412 and the first read still showed the first content; "If-Match", tried only under a
// strong tag from that read, when the write under the tag went through, a second write under
// the same, now stale, tag was refused with 412, and the second read showed what the first of
// them wrote; the listing when a depth-1 PROPFIND of ".probe" named the file. A guarantee
// missing is no error: the report says false for it (if_match: none without a strong tag) and
// the caller decides whether the chosen mode can run. A failed "If-Match" write, and a listing
// refused with 405 or 501, only count as not proven; any other failure of a request (a first
// create refused with 412, either conditional create answered with neither 2xx nor 412, a failed
// DELETE or final GET among them) ends the probe with it.
//
// Requests, one after another: MKCOL per level down to ".probe", PUT, PUT, GET, up to two PUT,
// GET, PROPFIND, DELETE, GET, and DELETE of ".probe" itself. The collection only ever holds
// probe files, so it goes with whatever it holds: leftovers of an earlier probe too, and the
// file of a probe running at the same moment from elsewhere. That probe, if it has not listed
// ".probe" yet, fails at the latest when it does (unless a third probe made ".probe" again
// meanwhile: then it can find guarantees missing), and can be run again. A probe that fails
// after ".probe" was made removes it as well (its file with it), unless the failure says the
// server could not be reached or did not answer in time (CONFIG_SYNC_NETWORK,
// CONFIG_SYNC_TIMEOUT); a cancelled probe sends nothing more. What that last DELETE answers is
// not reported.
#include "config_sync/transport/errors.h"
#include "config_sync/transport/webdav.h"
#include "text/uuid.h"

namespace config_sync::transport {

namespace {

constexpr std::string_view kProbeCollection = ".probe";
constexpr std::string_view kFirstContent = "velt-config-sync-probe";
constexpr std::string_view kSecondContent = "velt-config-sync-probe-2";
constexpr std::string_view kStaleContent = "velt-config-sync-stale";

}  // namespace

Result<ProbeReport> WebDavTransport::probe() const {
  TRY(ensure_collection(kProbeCollection));
  auto report = probe_in_collection();
  // What the probe found stands whether or not the clean-up works: a leftover ".probe" is
  // untidy, not a fault of the server's guarantees.
  const std::string code = report ? std::string() : report.error().code;
  if (code != "CONFIG_SYNC_NETWORK" && code != "CONFIG_SYNC_TIMEOUT") {
    (void)remove_collection(kProbeCollection);
  }
  return report;
}

Result<ProbeReport> WebDavTransport::probe_in_collection() const {
  auto id = text::try_new_uuid_v4();
  if (!id) return fail(std::move(id.error()));
  const std::string path = std::string(kProbeCollection) + "/" + *id;

  auto created = put_if_none(path, kFirstContent);
  if (!created) return fail(std::move(created.error()));
  if (!*created) return fail("CONFIG_SYNC_REMOTE", "probe object unexpectedly existed");

  auto again = put_if_none(path, kSecondContent);
  if (!again) return fail(std::move(again.error()));
  const bool created_again = *again;

  auto first = get(path);
  if (!first) return fail(std::move(first.error()));
  const bool first_read_matches = *first && (*first)->body == kFirstContent;
  const std::optional<std::string> tag = *first ? (*first)->etag : std::nullopt;

  // Without a strong tag there is nothing to send in "if-match": both observations stay false.
  bool good_tag_written = false;
  bool stale_tag_refused = false;
  if (tag) {
    auto good = put_if_match(path, kSecondContent, *tag);
    good_tag_written = good && *good;
    if (good_tag_written) {
      // The tag is stale now: a server that honours "if-match" refuses this with 412.
      auto stale = put_if_match(path, kStaleContent, *tag);
      stale_tag_refused = stale && !*stale;
    }
  }

  auto second = get(path);
  if (!second) return fail(std::move(second.error()));
  const bool second_read_matches = *second && (*second)->body == kSecondContent;

  bool listed = false;
  auto names = list_children(kProbeCollection);
  if (names) {
    for (const std::string& name : *names) listed = listed || name == *id;
  } else if (names.error().code != "CONFIG_SYNC_UNSUPPORTED") {
    return fail(std::move(names.error()));
  }

  TRY(remove(path));

  // The plain request: no missing-object rule, no status refused, the body left unread.
  auto gone = send("GET", path, {}, std::nullopt);
  if (!gone) return fail(std::move(gone.error()));

  ProbeReport report;
  if (gone->status() == 502) report.missing_object_status = 502;
  report.strong_etags = tag.has_value();
  report.if_none_match = !created_again && first_read_matches;
  if (tag) report.if_match = good_tag_written && stale_tag_refused && second_read_matches;
  report.conditional_writes = report.if_none_match && report.if_match.value_or(false);
  report.directory_listing = listed;
  return report;
}

}  // namespace config_sync::transport
