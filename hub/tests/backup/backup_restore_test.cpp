// Backups and restores against a real PostgreSQL: what goes in comes back, and a restore that
// cannot finish leaves the restaurant's data as it was.

#include <zip.h>

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "backup/archive_reader.h"
#include "backup/archive_writer.h"
#include "backup/backup_fixture.h"
#include "backup/backup_routes.h"
#include "backup/time_text.h"
#include "sha256.h"

namespace velmo_test {
namespace {

using json = nlohmann::json;

// Checks that a back_up_now answer has status "OK" and returns its "path". On any other status the
// expectation fails but the test carries on, and an answer without "path" gives an empty path.
fs::path backup_path(const json& run) {
  EXPECT_EQ(run.value("status", ""), "OK") << run.dump();
  return run.value("path", "");
}

// Scans the list for the entry whose "path" equals p as a string, compared exactly. It returns a
// pointer into list, valid only while list is unchanged, or nullptr when no entry matches.
const json* entry_for(const json& list, const fs::path& p) {
  for (const auto& e : list) {
    if (e.value("path", "") == p.string()) return &e;
  }
  return nullptr;
}

// Rewrites one member of a zip in place (the rest is copied as it is).
void replace_member(const fs::path& archive, const std::string& name, const std::string& content) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), 0, &err);
  ASSERT_NE(za, nullptr);
  // zip_name_locate gives -1 when no member has that name, so the assertion stops the helper
  // before anything is replaced.
  zip_int64_t idx = zip_name_locate(za, name.c_str(), 0);
  ASSERT_GE(idx, 0);
  // libzip reads the buffer at zip_close, so it must outlive this call's end of scope.
  auto* copy = new std::string(content);
  zip_source_t* src = zip_source_buffer(za, copy->data(), copy->size(), 0);
  ASSERT_EQ(zip_file_replace(za, static_cast<zip_uint64_t>(idx), src, 0), 0);
  // The archive on disk is rewritten only at zip_close, which reads the buffer then. That is why
  // copy is deleted only after it.
  ASSERT_EQ(zip_close(za), 0);
  delete copy;
}

// Like replace_member, but appends a new member. With flags 0, zip_file_add fails when a member of
// that name already exists.
void add_member(const fs::path& archive, const std::string& name, const std::string& content) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), 0, &err);
  ASSERT_NE(za, nullptr);
  auto* copy = new std::string(content);
  zip_source_t* src = zip_source_buffer(za, copy->data(), copy->size(), 0);
  ASSERT_GE(zip_file_add(za, name.c_str(), src, 0), 0);
  ASSERT_EQ(zip_close(za), 0);
  delete copy;
}

// Opens the archive read-only and returns one member's whole uncompressed content. zip_discard
// closes it without writing anything back.
std::string read_member(const fs::path& archive, const std::string& name) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr);
  if (za == nullptr) return {};
  zip_stat_t st;
  zip_stat(za, name.c_str(), 0, &st);
  // zip_stat's size is the uncompressed size, so out holds the member exactly.
  std::string out(st.size, '\0');
  zip_file_t* f = zip_fopen(za, name.c_str(), 0);
  zip_fread(f, out.data(), st.size);
  zip_fclose(f);
  zip_discard(za);
  return out;
}

// Gives the digest in the form the manifest's checksums are compared with, so the edits below
// write values the service accepts as well-formed.
std::string sha256_of(const std::string& bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

// Restoring with false first writes a safety copy into the default folder. Restoring that copy
// with true brings the changed data back and writes no second copy, as the count at the end shows.
TEST_F(BackupFixture, RestoreBringsBackRowsAndFilesAndKeepsARestorableSafetyCopy) {
  write_restaurant_data();
  const std::string rows_before = orders();
  const auto files_before = snapshot(objects_);

  json run = service().back_up_now(usb_.string());
  fs::path backup = backup_path(run);
  EXPECT_EQ(backup.parent_path(), usb_);
  EXPECT_EQ(backups_in(usb_), std::vector<fs::path>{backup}) << "no partial files may remain";
  BackupAnswer inspected = service().inspect(backup.string());
  ASSERT_EQ(inspected.status, 200) << inspected.body.dump();
  EXPECT_EQ(inspected.body["appVersion"], "2.4.1");
  EXPECT_TRUE(parse_iso_utc(inspected.body["createdAt"].get<std::string>()).has_value());

  change_restaurant_data();
  const std::string rows_changed = orders();
  const auto files_changed = snapshot(objects_);
  ASSERT_NE(rows_changed, rows_before);

  json progress_while_swapping;
  // The hook runs while the object store is stopped, so the progress read here is what a caller
  // sees during the swap.
  on_object_store_stop_ = [&] { progress_while_swapping = service().status()["progress"]; };
  BackupAnswer restored = service().restore(backup.string(), false);
  ASSERT_EQ(restored.status, 200) << restored.body.dump();
  on_object_store_stop_ = nullptr;
  EXPECT_EQ(progress_while_swapping,
            json({{"phase", "Reemplazando los datos…"}, {"percent", nullptr}}));
  EXPECT_EQ(orders(), rows_before);
  EXPECT_EQ(snapshot(objects_), files_before);
  // The web side restarts once, and the object store is stopped and started once each.
  EXPECT_EQ(web_restarts_, 1);
  EXPECT_EQ(object_store_stops_, 1);
  EXPECT_EQ(object_store_starts_, 1);
  // The replaced data goes once the restore has answered.
  service().wait_for_tidying();
  EXPECT_EQ(pg().databases_like(db_ + "_"), std::vector<std::string>{})
      << "the replaced and the staging databases are gone";
  EXPECT_TRUE(service().status()["progress"].is_null());

  // The safety copy holds the data as it was just before the restore, and is listed as such.
  auto safety = backups_in(service().default_dest_dir());
  // Exactly one file here: the default folder held no backup before this restore.
  ASSERT_EQ(safety.size(), 1u);
  json list = service().list();
  const json* entry = entry_for(list, safety[0]);
  ASSERT_NE(entry, nullptr) << list.dump();
  EXPECT_EQ((*entry)["preRestoreSafety"], true);
  EXPECT_EQ((*entry)["status"], "OK");
  EXPECT_EQ((*entry)["appVersion"], "2.4.1");
  // sizeBytes must match the archive's size on disk.
  EXPECT_EQ((*entry)["sizeBytes"], fs::file_size(safety[0]));

  BackupAnswer back = service().restore(safety[0].string(), true);
  ASSERT_EQ(back.status, 200) << back.body.dump();
  EXPECT_EQ(orders(), rows_changed);
  EXPECT_EQ(snapshot(objects_), files_changed);
  EXPECT_EQ(web_restarts_, 2);
  // The second restore passed true, so the folder still holds only the first safety copy.
  EXPECT_EQ(backups_in(service().default_dest_dir()).size(), 1u) << "skipped: no second copy";

  // Nothing of the restores' own stays behind in the data folder.
  service().wait_for_tidying();
  for (const auto& e : fs::directory_iterator(home_)) {
    EXPECT_EQ(e.path().filename().string().find(".restore-"), std::string::npos) << e.path();
  }
  // Every entry beside objects_ must be named "data", so any staging or replaced copy of the store
  // left next to it fails the check.
  for (const auto& e : fs::directory_iterator(objects_.parent_path())) {
    EXPECT_EQ(e.path().filename(), "data") << "leftover folder " << e.path();
  }
}

TEST_F(BackupFixture, DamagedFilesAreListedAsErrorAndRefusedByInspectAndRestore) {
  write_restaurant_data();
  fs::path good = backup_path(service().back_up_now(usb_.string()));
  fs::path folder = service().default_dest_dir();
  fs::create_directories(folder);
  // Copies the good backup under a backup-style name into the default folder, so the list picks it
  // up. copy_file throws if that name already exists.
  auto damaged = [&](const std::string& name) {
    fs::path p = folder / ("velmo-backup-" + name + ".zip");
    fs::copy_file(good, p);
    return p;
  };

  // The member list, edited line by line, and the manifest's record of it kept in step, so that
  // only the edit itself is wrong.
  auto edit_members = [&](const fs::path& p, const std::function<void(std::vector<json>&)>& edit) {
    // members.jsonl holds one JSON object per line. Each line is parsed, edited, and written back
    // with a trailing newline.
    std::vector<json> members;
    std::stringstream lines(read_member(p, "members.jsonl"));
    for (std::string line; std::getline(lines, line);) members.push_back(json::parse(line));
    edit(members);
    std::string text;
    for (const auto& m : members) text += m.dump() + "\n";
    replace_member(p, "members.jsonl", text);
    json manifest = json::parse(read_member(p, "manifest.json"));
    // The manifest records the member list's byte size and checksum. Without this update every
    // edited archive would fail on the list itself rather than on the edit.
    manifest["memberList"]["size"] = text.size();
    manifest["memberList"]["sha256"] = sha256_of(text);
    replace_member(p, "manifest.json", manifest.dump());
  };
  // The list reads the manifest and the zip's records; damage inside a member's bytes is found
  // by inspecting or restoring, which read every byte.
  std::set<std::string> found_by_list = {"not a zip", "no manifest", "a member leaving its folder",
                                         "a member missing from the manifest"};
  // "a flipped byte" and "a checksum mismatch" are left out of found_by_list, so their list status
  // is not checked; only inspect and restore must refuse them.
  std::vector<std::pair<std::string, fs::path>> cases;
  {
    // Hand-made files take timestamp-style names, distinct from the copies made by damaged().
    fs::path p = folder / "velmo-backup-20200101T000000Z.zip";
    write_file(p, "this is not a zip file");
    cases.emplace_back("not a zip", p);
  }
  {
    fs::path p = folder / "velmo-backup-20200101T000001Z.zip";
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_CREATE, &err);
    // The archive holds a database.dump member and nothing else, so the only fault is the missing
    // manifest.
    std::string dump = "PGDMP";
    zip_file_add(za, "database.dump", zip_source_buffer(za, dump.data(), dump.size(), 0), 0);
    ASSERT_EQ(zip_close(za), 0);
    cases.emplace_back("no manifest", p);
  }
  {
    fs::path p = damaged("flipped-byte");
    std::string bytes = read_file(p);
    // XOR with a nonzero mask always changes the byte. In a 1000-byte file, byte 500 is flipped.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    write_file(p, bytes);
    cases.emplace_back("a flipped byte", p);
  }
  {
    // The zip itself is sound (its CRCs match); only the manifest's checksum disagrees.
    fs::path p = damaged("wrong-checksum");
    edit_members(p, [&](std::vector<json>& members) {
      for (auto& m : members) {
        // Only database.dump's recorded checksum changes; its bytes and CRC stay as they were.
        if (m["name"] == "database.dump") m["sha256"] = sha256_of("something else");
      }
    });
    cases.emplace_back("a checksum mismatch", p);
  }
  {
    // A member that would be written outside the restore's folders, listed with its checksum.
    fs::path p = damaged("escaping-member");
    const std::string evil = "objects/../../../evil.txt";
    edit_members(p, [&](std::vector<json>& members) {
      // The size and checksum match the content add_member writes, so the path is the only thing
      // wrong.
      members.push_back({{"name", evil}, {"size", 4}, {"sha256", sha256_of("evil")}});
    });
    add_member(p, evil, "evil");
    cases.emplace_back("a member leaving its folder", p);
  }
  {
    fs::path p = damaged("extra-member");
    // Present in the zip but absent from members.jsonl.
    add_member(p, "objects/unlisted.txt", "not in the manifest");
    cases.emplace_back("a member missing from the manifest", p);
  }

  change_restaurant_data();
  const std::string rows = orders();
  const auto files = snapshot(objects_);
  json list = service().list();
  // For each case, data and objects must stay as they were before the next case runs, so a partial
  // restore by any case shows up at once.
  for (const auto& [what, path] : cases) {
    SCOPED_TRACE(what);
    const json* entry = entry_for(list, path);
    ASSERT_NE(entry, nullptr) << list.dump();
    if (found_by_list.count(what) != 0) {
      EXPECT_EQ((*entry)["status"], "ERROR");
    }
    BackupAnswer inspected = service().inspect(path.string());
    EXPECT_EQ(inspected.status, 400);
    EXPECT_FALSE(inspected.body.value("error", "").empty());
    BackupAnswer restored = service().restore(path.string(), true);
    EXPECT_NE(restored.status, 200);
    EXPECT_FALSE(restored.body.value("error", "").empty());
    EXPECT_EQ(orders(), rows);
    EXPECT_EQ(snapshot(objects_), files);
  }
  // The escaping member must not have been written at either place its "../" parts could reach.
  EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(home_ / "evil.txt"));
  // No refused restore got as far as restarting the web side.
  EXPECT_EQ(web_restarts_, 0);
  EXPECT_EQ(service().inspect((folder / "missing.zip").string()).status, 400);
}

TEST_F(BackupFixture, RestoreThatFailsMidwayLeavesTheDataAsItWas) {
  write_restaurant_data();
  // 20000 rows give the dump enough data that cutting it to two thirds ends in the middle of the
  // data.
  sql("CREATE TABLE tickets AS SELECT g AS id, md5(g::text) AS note FROM generate_series(1, 20000) "
      "g");
  fs::path good = backup_path(service().back_up_now(usb_.string()));

  // A backup whose checksums are right but whose dump ends halfway: pg_restore fails partway.
  fs::path unpacked = root_ / "unpacked";
  // extract_backup_archive and write_backup_archive return nothing on success, hence ASSERT_FALSE.
  ASSERT_FALSE(extract_backup_archive(good, unpacked / "database.dump", unpacked / "objects", {}));
  // The dump is cut to two thirds: a 300000-byte dump becomes 200000 bytes.
  fs::resize_file(unpacked / "database.dump", fs::file_size(unpacked / "database.dump") * 2 / 3);
  BackupManifest manifest = *read_backup_manifest(good).manifest;
  fs::path truncated = usb_ / "velmo-backup-truncated.zip";
  ASSERT_FALSE(write_backup_archive(truncated, manifest, unpacked / "database.dump",
                                    unpacked / "objects", {}));
  // Inspect accepts the new archive: its checksums describe the truncated bytes, so only
  // pg_restore can find the fault.
  ASSERT_EQ(service().inspect(truncated.string()).status, 200);

  change_restaurant_data();
  const std::string rows = orders();
  const std::string tickets = sql("SELECT count(*), sum(id) FROM tickets");
  const auto files = snapshot(objects_);

  BackupAnswer restored = service().restore(truncated.string(), true);
  EXPECT_EQ(restored.status, 500) << restored.body.dump();
  // The error must say the data was not modified.
  EXPECT_NE(restored.body.value("error", "").find("no se modificaron"), std::string::npos)
      << restored.body.dump();
  EXPECT_EQ(orders(), rows);
  EXPECT_EQ(sql("SELECT count(*), sum(id) FROM tickets"), tickets);
  EXPECT_EQ(snapshot(objects_), files);
  EXPECT_EQ(web_restarts_, 0);
  EXPECT_EQ(pg().databases_like(db_ + "_"), std::vector<std::string>{});
  // The live database must be left accepting connections.
  EXPECT_EQ(sql("SELECT datallowconn FROM pg_database WHERE datname = current_database()"), "t\n");
  for (const auto& e : fs::directory_iterator(objects_.parent_path())) {
    EXPECT_EQ(e.path().filename(), "data") << "leftover folder " << e.path();
  }
}

TEST_F(BackupFixture, FailedSwapOfTheObjectStorePutsTheDatabaseBack) {
  write_restaurant_data();
  fs::path backup = backup_path(service().back_up_now(usb_.string()));
  change_restaurant_data();
  const std::string rows = orders();
  const auto files = snapshot(objects_);
  // The restored database is in place by now; the unpacked objects vanish before they can be
  // moved in.
  on_object_store_stop_ = [this] {
    for (const auto& e : fs::directory_iterator(objects_.parent_path())) {
      if (e.path().filename().string().find(".restore-") != std::string::npos) {
        fs::remove_all(e.path());
      }
    }
  };
  BackupAnswer restored = service().restore(backup.string(), true);
  EXPECT_EQ(restored.status, 500) << restored.body.dump();
  EXPECT_EQ(orders(), rows);
  EXPECT_EQ(snapshot(objects_), files);
  // Even after the failure, the object store is started again, once.
  EXPECT_EQ(object_store_starts_, 1) << "MinIO is started again after a failure too";
  EXPECT_EQ(web_restarts_, 0);
  EXPECT_EQ(pg().databases_like(db_ + "_"), std::vector<std::string>{});
  EXPECT_EQ(sql("SELECT datallowconn FROM pg_database WHERE datname = current_database()"), "t\n");
}

// Through the control interface, as the dashboard calls it.
TEST_F(BackupFixture, SafetyCopyFailureAnswersItsCodeAndChangesNothing) {
  write_restaurant_data();
  const std::string rows_before = orders();
  fs::path backup = backup_path(service().back_up_now(usb_.string()));
  change_restaurant_data();
  const std::string rows_changed = orders();
  const auto files_changed = snapshot(objects_);
  // A file where the default folder should be: no safety copy can be written there, whatever the
  // permissions of the account running the tests.
  write_file(service().default_dest_dir(), "in the way");

  // The fixture's service is dropped before a second one is started on the same dependencies
  // behind the HTTP routes.
  service_.reset();
  std::shared_ptr<BackupService> svc = start_backup_service(deps());
  HttpServer server;
  register_backup_routes(server, svc);
  // Binds a free loopback port; listen_after_bind blocks, so it runs on its own thread until
  // server.stop().
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  // A restore answers only once it is done, so the read timeout is long.
  client.set_read_timeout(120);

  // With skipSafetySnapshot false, the safety copy is tried first. The file blocking the default
  // folder makes it fail, and nothing may change.
  json body = {{"path", backup.string()}, {"skipSafetySnapshot", false}};
  auto res = client.Post("/api/backup/restore", body.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_GE(res->status, 400);
  json answer = json::parse(res->body);
  EXPECT_EQ(answer.value("code", ""), "BACKUP_SAFETY_FAILED");
  EXPECT_NE(answer.value("error", "").find("copia"), std::string::npos) << answer.dump();
  EXPECT_EQ(orders(), rows_changed);
  EXPECT_EQ(snapshot(objects_), files_changed);
  EXPECT_EQ(web_restarts_, 0);

  // The same backup restores once the safety copy is skipped.
  body["skipSafetySnapshot"] = true;
  res = client.Post("/api/backup/restore", body.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(orders(), rows_before);
  EXPECT_EQ(web_restarts_, 1);

  res = client.Get("/api/backup/status");
  ASSERT_TRUE(res);
  json status = json::parse(res->body);
  EXPECT_EQ(status["defaultDestDir"], (home_ / "backups").string());
  EXPECT_TRUE(status["progress"].is_null());
  // A service from start_backup_service reports a next run; the fixture's service reports none
  // until start_schedule.
  EXPECT_FALSE(status["nextScheduledRun"].is_null());

  // A body that is not JSON is refused with 400 and an "error" field.
  res = client.Post("/api/backup/restore", "not json", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(json::parse(res->body).contains("error"));

  // The server is stopped before the join, since listen_after_bind would otherwise never return.
  server.stop();
  listener.join();
  stop_backup_service(*svc);
}

}  // namespace
}  // namespace velmo_test
