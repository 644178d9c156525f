// Backups at a restaurant's real size and under real conditions: tens of thousands of objects, an
// object store that keeps changing while it is copied, disks that are short of room, and a
// restore whose second database does not fit.

#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "backup/archive_reader.h"
#include "backup/backup_fixture.h"
#include "sha256.h"

namespace velmo_test {
namespace {

using json = nlohmann::json;

// A small file system of its own at `where` (a tmpfs), for the disks that are short of room;
// only root may make one.
struct SmallDisk {
  fs::path where;
  bool mounted = false;
  SmallDisk(const fs::path& dir, int megabytes) : where(dir) {
    fs::create_directories(dir);
    std::string options = "size=" + std::to_string(megabytes) + "m,mode=0755";
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(where.c_str(), MNT_DETACH);
  }
  std::uint64_t free_bytes() const { return fs::space(where).available; }
};

std::string bytes_of(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

class BackupScale : public BackupFixture {
 protected:
  // The object store as MinIO lays it out: a folder per object holding its metadata.
  void write_objects(int count, std::size_t size, const std::string& bucket = "restaurante") {
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "recibos/2026/%02d/recibo-%06d.pdf", i % 12 + 1, i);
      write_file(objects_ / bucket / name / "xl.meta", bytes_of(size, static_cast<unsigned>(i)));
    }
  }
};

TEST_F(BackupScale, TwentyThousandObjectsGoThroughABackupAndARestore) {
  write_restaurant_data();
  write_objects(20000, 300);
  // MinIO's own configuration is kept, its uploads under way are not.
  write_file(objects_ / ".minio.sys" / "config" / "config.json", "{\"version\": \"33\"}");
  write_file(objects_ / ".minio.sys" / "tmp" / "upload-in-progress", "half an upload");
  ASSERT_EQ(service().configure({{"destDir", usb_.string()}}).status, 200);
  json made = service().back_up_now(usb_.string());
  ASSERT_EQ(made["status"], "OK") << made.dump();
  const fs::path backup = made["path"].get<std::string>();
  fs::remove_all(objects_ / ".minio.sys" / "tmp");
  const auto files_in_backup = snapshot(objects_);
  const std::string rows_in_backup = orders();

  json list = service().list();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["status"], "OK") << list.dump();
  EXPECT_EQ(service().inspect(backup.string()).status, 200);

  change_restaurant_data();
  for (int i = 0; i < 20000; i += 7) {
    fs::remove_all(objects_ / "restaurante" / "recibos" / "2026" / "01");
  }
  write_objects(100, 50, "otro");
  // With the safety copy of the current data first, as the page restores.
  BackupAnswer restored = service().restore(backup.string(), false);
  ASSERT_EQ(restored.status, 200) << restored.body.dump();
  EXPECT_EQ(orders(), rows_in_backup);
  EXPECT_TRUE(snapshot(objects_) == files_in_backup) << "the objects differ after the restore";
  EXPECT_FALSE(verify_backup_archive(restored.body["safetyBackupPath"].get<std::string>()).error);
}

TEST_F(BackupScale, AStoreChangingDuringTheBackupStillGivesAWholeBackup) {
  write_restaurant_data();
  write_objects(3000, 16 << 10, "fotos");
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread writer([&] {
    std::mt19937 gen(7);
    for (int n = 0; !stop; ++n) {
      int i = static_cast<int>(gen() % 3000);
      char name[64];
      std::snprintf(name, sizeof name, "recibos/2026/%02d/recibo-%06d.pdf", i % 12 + 1, i);
      const fs::path object = objects_ / "fotos" / name / "xl.meta";
      switch (n % 3) {
        case 0:  // rewritten in place, with another size
          write_file(object, bytes_of((gen() % 64 + 1) << 10, static_cast<unsigned>(n)));
          break;
        case 1:  // a new one
          write_file(objects_ / "fotos" / "nuevas" / ("n" + std::to_string(n)) / "xl.meta",
                     bytes_of(8 << 10, static_cast<unsigned>(n)));
          break;
        case 2: {  // removed
          std::error_code ec;
          fs::remove_all(object.parent_path(), ec);
          break;
        }
      }
      ++rounds;
    }
  });
  // The writer is busy before the backup starts and until it ends.
  while (rounds < 300) std::this_thread::yield();
  json made = service().back_up_now(usb_.string());
  const int rounds_during = rounds;
  stop = true;
  writer.join();
  ASSERT_EQ(made["status"], "OK") << made.dump();
  EXPECT_GT(rounds_during, 300);
  // Every archived object matches its checksum.
  ArchiveSummary check = verify_backup_archive(made["path"].get<std::string>());
  EXPECT_FALSE(check.error) << check.error->message << " " << check.error->detail;
}

TEST_F(BackupScale, AnObjectRewrittenWhileItIsReadIsArchivedWholeInOneOfItsVersions) {
  write_restaurant_data();
  // The first version large enough that the rewrite, small and quick, lands while the backup is
  // still reading it.
  const std::string first = bytes_of(32 << 20, 1);
  const std::string second = bytes_of(64 << 10, 2);
  const fs::path object = objects_ / "fotos" / "grande" / "xl.meta";
  write_file(object, first);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, object.c_str(), IN_ACCESS), 0);
  // Rewritten in place once, as soon as the backup has begun reading it.
  std::thread writer([&] {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 120000) == 1) write_file(object, second);
  });
  json made = service().back_up_now(usb_.string());
  writer.join();
  ::close(watch);
  ASSERT_EQ(made["status"], "OK") << made.dump();
  ArchiveSummary check = verify_backup_archive(made["path"].get<std::string>());
  ASSERT_TRUE(check.manifest) << check.error->message;
  auto sha = [](const std::string& bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.hex_digest();
  };
  std::string stored;
  for (const auto& m : check.manifest->members) {
    if (m.name == "objects/fotos/grande/xl.meta") stored = m.sha256;
  }
  // The rewrite empties the file before it writes: that too is a state the object was in.
  EXPECT_TRUE(stored == sha(first) || stored == sha("") || stored == sha(second))
      << "a torn mix of two versions";
}

TEST_F(BackupScale, AShortDestinationIsNamedAndAFullDataDiskDoesNotStopABackupElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root";
  // The data folder on a disk with room for the objects and the dump but not for the archive.
  SmallDisk data_disk(home_, 80);
  ASSERT_TRUE(data_disk.mounted);
  write_restaurant_data();
  write_objects(450, 100 << 10, "fotos");
  ASSERT_LT(data_disk.free_bytes(), 40u << 20);

  // To a destination elsewhere with room: done, the data disk never holds the archive.
  json made = service().back_up_now(usb_.string());
  ASSERT_EQ(made["status"], "OK") << made.dump();
  EXPECT_FALSE(verify_backup_archive(made["path"].get<std::string>()).error);
  EXPECT_EQ(backups_in(usb_).size(), 1u);

  // A destination too small: the destination is named, and nothing is left there.
  SmallDisk stick(root_ / "stick", 16);
  ASSERT_TRUE(stick.mounted);
  made = service().back_up_now(stick.where.string());
  EXPECT_EQ(made["status"], "ERROR");
  EXPECT_EQ(made["errorMessage"], "No queda espacio libre en el disco de destino.");
  EXPECT_EQ(backups_in(stick.where), std::vector<fs::path>{});

  // The data disk too full to hold even the database's dump: a backup to a disk with room still
  // succeeds, since nothing of it is stored on the data disk on the way.
  sql("CREATE TABLE notes AS SELECT g AS id, md5(g::text) || md5((g + 1)::text) AS t "
      "FROM generate_series(1, 100000) g");
  // Hash texts compress to about half: a dump of some 3 MB, far more than the room left.
  EXPECT_GT(std::stoll(sql("SELECT pg_total_relation_size('notes')")), 6ll << 20);
  {
    std::ofstream filler(home_ / "filler", std::ios::binary);
    std::string block(64 << 10, 'x');
    while (data_disk.free_bytes() > (1u << 20) && filler.write(block.data(), block.size())) {
    }
  }
  ASSERT_LT(data_disk.free_bytes(), 1u << 20);
  made = service().back_up_now(usb_.string());
  ASSERT_EQ(made["status"], "OK") << made.dump();
  ArchiveSummary check = verify_backup_archive(made["path"].get<std::string>());
  ASSERT_FALSE(check.error) << check.error->message;
  EXPECT_EQ(backups_in(usb_).size(), 2u);
  service_.reset();
}

TEST_F(BackupScale, AStickThatLosesWhatIsWrittenFailsTheBackupAndKeepsNoFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a device of its own needs root";
  // A stick that takes the writes but cannot keep them: a file system on a device whose own
  // storage runs out, so the data fails when it is flushed, not when it is written.
  SmallDisk backing(root_ / "backing", 24);
  ASSERT_TRUE(backing.mounted);
  const fs::path image = backing.where / "stick.img";
  {
    std::ofstream(image).close();
    fs::resize_file(image, 128u << 20);
  }
  auto run = [](const std::string& command) { return std::system(command.c_str()); };
  const fs::path device_file = root_ / "device";
  ASSERT_EQ(run("losetup -f --show " + image.string() + " > " + device_file.string()), 0);
  std::string device = read_file(device_file);
  device.erase(device.find_last_not_of("\n") + 1);
  const fs::path stick = root_ / "stick";
  fs::create_directories(stick);
  struct Detach {
    std::string device;
    fs::path stick;
    ~Detach() {
      ::umount2(stick.c_str(), MNT_DETACH);
      std::system(("losetup -d " + device).c_str());
    }
  } detach{device, stick};
  ASSERT_EQ(run("mkfs.ext4 -q -F " + device + " > /dev/null 2>&1"), 0);
  ASSERT_EQ(::mount(device.c_str(), stick.c_str(), "ext4", 0, "errors=continue"), 0);

  write_restaurant_data();
  write_objects(400, 100 << 10, "fotos");
  json made = service().back_up_now(stick.string());
  EXPECT_EQ(made["status"], "ERROR") << made.dump();
  // The loss is told as the failed write it is, when the archive is flushed, not found later.
  const std::string said = made.value("errorMessage", "");
  EXPECT_TRUE(said == "No queda espacio libre en el disco de destino." ||
              said == "No se pudo escribir el archivo de respaldo.")
      << made.dump();
  EXPECT_FALSE(made.contains("path")) << made.dump();
  std::error_code ec;
  for (fs::directory_iterator it(stick, ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_FALSE(is_backup_file_name(it->path().filename().string())) << it->path();
  }
  EXPECT_EQ(service().status()["lastRun"]["status"], "ERROR");
  service_.reset();
}

TEST_F(BackupScale, ARestoreWhoseSecondDatabaseDoesNotFitIsRefusedBeforeItStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root";
  // The live database lies on a disk of its own (a tablespace) with room for it but not for a
  // second copy.
  // Outside the test's private folder: PostgreSQL's account must reach it.
  char outside[] = "/tmp/velmo-pgdisk-XXXXXX";
  ASSERT_NE(::mkdtemp(outside), nullptr);
  ::chmod(outside, 0755);
  SmallDisk db_disk(outside, 160);
  ASSERT_TRUE(db_disk.mounted);
  const fs::path location = db_disk.where / "space";
  fs::create_directories(location);
  if (pg().account()) {
    ASSERT_EQ(::chown(location.c_str(), pg().account()->uid, pg().account()->gid), 0);
  }
  const std::string space = "small_" + db_;
  pg().sql("postgres", "CREATE TABLESPACE " + quote_ident(space) + " LOCATION " +
                           quote_literal(location.string()));
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } drop_space{[this, space, outside = std::string(outside)] {
    service_.reset();
    for (const auto& name : pg().databases_like(db_)) {
      pg().sql("postgres", "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
    }
    pg().sql("postgres", "DROP TABLESPACE IF EXISTS " + quote_ident(space));
    ::umount2(outside.c_str(), MNT_DETACH);
    ::rmdir(outside.c_str());
  }};
  pg().sql("postgres",
           "ALTER DATABASE " + quote_ident(db_) + " SET TABLESPACE " + quote_ident(space));
  write_restaurant_data();
  sql("CREATE TABLE tickets AS SELECT g AS id, md5(g::text) AS note FROM "
      "generate_series(1, 100000) g");
  json made = service().back_up_now(usb_.string());
  ASSERT_EQ(made["status"], "OK") << made.dump();
  change_restaurant_data();
  const std::string rows = orders();
  const auto files = snapshot(objects_);

  BackupAnswer refused = service().restore(made["path"].get<std::string>(), false);
  EXPECT_EQ(refused.status, 500) << refused.body.dump();
  EXPECT_NE(refused.body.value("error", "").find("espacio libre suficiente en el disco de la base"),
            std::string::npos)
      << refused.body.dump();
  EXPECT_EQ(orders(), rows);
  EXPECT_EQ(snapshot(objects_), files);
  EXPECT_EQ(pg().databases_like(db_ + "_"), std::vector<std::string>{});
  // Nothing was started: no safety copy either.
  EXPECT_EQ(backups_in(home_ / "backups"), std::vector<fs::path>{});
}

}  // namespace
}  // namespace velmo_test
