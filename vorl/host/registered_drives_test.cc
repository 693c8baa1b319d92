// The registered-drives list: which commands put a disc on it or take it off, when the file
// changes relative to the key on the disc, and -I.
#include "host/registered_drives.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include "host/drive_list_lock.h"
#include "program_run.h"
#include "run_fixture.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kTypeWERO;

// Tests use this fixture in two ways: `dispatch` runs a command inside the test process, so that
// `recorded` can look at the change left in `opts`, while `run` makes a whole program run whose
// effect is read from the files and from the soft disc.
class RegisteredDrivesTest : public pgr3_fixture {
  protected:
    void SetUp() override {
        pgr3_fixture::SetUp();
        // Every other fixed file of a whole run in the private directory too.
        static const std::string names[] = {
            (run_dir() / "scsi_bl").string(), (run_dir() / "pgr3_bl").string(),
            (run_dir() / "etc_bl").string(),  (run_dir() / "scsi_tx").string(),
            (run_dir() / "pgr3_tx").string(), (run_dir() / "etc_tx").string(),
            (run_dir() / "store").string(),
        };
        // `file_paths` keeps bare pointers, so the strings must outlive this call. Being static,
        // they are built in the first SetUp only and serve every later test of the process.
        file_paths.scsi_reserve_blacklist = names[0].c_str();
        file_paths.pgr3_blacklist = names[1].c_str();
        file_paths.etc_pgr3_blacklist = names[2].c_str();
        file_paths.scsi_reserve_toxic = names[3].c_str();
        file_paths.pgr3_toxic = names[4].c_str();
        file_paths.etc_pgr3_toxic = names[5].c_str();
        file_paths.kvncdb_store = names[6].c_str();
    }

    static std::string file() { return (run_dir() / kRegisteredDrivesName).string(); }
    static std::string lock_file() { return (run_dir() / kRegisteredDrivesLockName).string(); }

    /// Runs command `name` on the fixture's disc through the dispatcher.
    exit_t dispatch(const char *name) {
        opts.command = command_named(name);
        start_capture();
        const exit_t code = open_and_run_command(&opts);
        stop_capture();
        return code;
    }

    /// The newest change recorded for the disc, if any.
    std::optional<drive_op_t> recorded() {
        // Changes are pushed to the front of the list and `find_entry` returns the first match, so
        // the entry found is the newest one for the disc.
        const drive_list_entry_t *entry =
            find_entry(opts.state.registered_changes.entries(), dev.path.c_str());
        return entry != nullptr ? std::optional(entry->drive_op) : std::nullopt;
    }

    /// A whole run of the program: vorl ARGS...
    static int run(std::vector<std::string> args) {
        ::testing::internal::CaptureStdout();
        // The output is captured and dropped; callers judge a run by its exit status and by what
        // it left behind.
        const process_end_t end = run_vorl(std::move(args));
        ::testing::internal::GetCapturedStdout();
        return end.status;
    }
};

enum class scene_t { free_disc, held_by_other, held_by_self, registration_fails };

// What decides each row is whether the host's own key is on the disc afterwards, not whether the
// command succeeded. A reserve refused by another holder is still recorded, because the key was
// registered before the reservation was refused; when the registration itself fails, nothing is
// recorded.
TEST_F(RegisteredDrivesTest, CommandsThatLeaveTheKeyRegisteredListTheDisc) {
    struct row_t {
        const char *name;
        const char *command;
        scene_t scene;
        std::optional<pgr3_key_t> take_key;
        std::optional<drive_op_t> recorded;
    };
    const row_t rows[] = {
        {"reserve of a free disc", "MHIOCPGR3_RESERVE", scene_t::free_disc, {}, op_reserved},
        {"reserve refused by another holder",
         "MHIOCPGR3_RESERVE",
         scene_t::held_by_other,
         {},
         op_reserved},
        {"reserve whose registration fails",
         "MHIOCPGR3_RESERVE",
         scene_t::registration_fails,
         {},
         std::nullopt},
        {"take", "MHIOCPGR3_TAKE", scene_t::held_by_other, {}, op_reserved},
        {"take of a named key by a registered host", "MHIOCPGR3_TAKE", scene_t::held_by_self,
         kOtherKey, op_reserved},
        {"take of a named key by an unregistered host", "MHIOCPGR3_TAKE", scene_t::held_by_other,
         kOtherKey, std::nullopt},
        {"release by the holder", "MHIOCPGR3_RELEASE", scene_t::held_by_self, {}, std::nullopt},
        {"release of a disc another host holds",
         "MHIOCPGR3_RELEASE",
         scene_t::held_by_other,
         {},
         std::nullopt},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new disc, so that no key or reservation of the row before decides its
        // outcome.
        soft_scsi::soft_scsi_target unit;
        const int me = unit.add_path();
        const int them = unit.add_path();
        // The other host is registered in every scene, even on the free disc: a registration alone
        // reserves nothing.
        unit.set_registration(them, kOtherKey);
        switch (row.scene) {
            case scene_t::free_disc:
                break;
            case scene_t::held_by_other:
                unit.set_reservation(them, kTypeWERO);
                break;
            case scene_t::held_by_self:
                unit.set_registration(me, kHostKey);
                unit.set_reservation(me, kTypeWERO);
                break;
            case scene_t::registration_fails:
                // Every persistent reserve out request fails with EIO for the whole row, so no
                // attempt can put the key on the disc.
                unit.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prout());
                break;
        }
        dev = make_disk_device(unit.path(me).c_str());
        opts.current_device = &dev;
        // `opts` is shared by the rows, and a change left by an earlier row could be taken for one
        // of this row.
        opts.state.registered_changes.clear();
        opts.settings.pgr3_take_key = row.take_key;
        dispatch(row.command);
        EXPECT_EQ(recorded(), row.recorded);
    }
}

TEST_F(RegisteredDrivesTest, ReleaseTakesTheDiscOffBeforeTheKeyLeavesIt) {
    reserve_for(self, kHostKey);
    std::ofstream(file()) << lun.path(self) << "\n/dev/other-disc\n";
    // At every publication of the registered list, note whether the key was still on the disc
    // when the disc was first written without it.
    static std::optional<bool> key_there_when_dropped;
    // The hook below captures nothing, so all that it reads or sets is static. Statics outlive the
    // test body, hence the fresh values assigned before each use.
    static const soft_scsi::soft_scsi_target *unit;
    static std::string disc;
    static std::string lock;
    key_there_when_dropped.reset();
    unit = &lun;
    disc = lun.path(self);
    lock = lock_file();
    reserved_drives_stall_hook = [](const char *point) {
        // Only the first list written without the disc counts; once the answer is noted, later
        // calls return at once.
        if (std::strcmp(point, "written") != 0 || key_there_when_dropped) {
            return;
        }
        // The new list is written to the lock file and then renamed over the old one, so at this
        // point the lock file already shows what is about to be published.
        const auto listed = read_lines(lock);
        // The lock file must exist, or a missing file would pass for a list that no longer names
        // the disc.
        if (std::filesystem::exists(lock) &&
            std::find(listed.begin(), listed.end(), disc) == listed.end()) {
            key_there_when_dropped = unit->registration(0).has_value();
        }
    };
    EXPECT_EQ(run({"-d", lun.path(self), "-c", "PGR3_RELEASE"}), 0);
    // The hook is global and uses a pointer to this fixture's disc, so it must not stay set for a
    // later test.
    reserved_drives_stall_hook = nullptr;
    EXPECT_FALSE(lun.registration(self));
    // True means that the key was still registered when the list without the disc was written. In
    // the opposite order, an assertion running in between would find a listed disc without its key
    // and take the host for fenced.
    EXPECT_EQ(key_there_when_dropped, std::optional<bool>(true));
    // Only the released disc's line goes; the line of the other disc survives the merge.
    EXPECT_EQ(read_lines(file()), std::vector<std::string>{"/dev/other-disc"});
}

TEST_F(RegisteredDrivesTest, RefusedReleaseKeepsTheDiscListed) {
    reserve_for(self, kHostKey);
    std::ofstream(file()) << lun.path(self) << "\n";
    // Only the release action meets the conflict, so the run gets as far as the release and fails
    // there.
    lun.reply_status(soft_scsi::kReservationConflict, soft_scsi::kForever,
                     soft_scsi::match_prout(PR_OUT_RELEASE));
    EXPECT_EQ(run({"-d", lun.path(self), "-c", "PGR3_RELEASE"}), e_error);
    EXPECT_EQ(lun.registration(self), std::optional<pgr3_key_t>(kHostKey));
    // The key is still on the disc, so the disc must still be listed, or the assertion would no
    // longer notice the key's removal.
    EXPECT_EQ(read_lines(file()), std::vector<std::string>{lun.path(self)});
}

TEST_F(RegisteredDrivesTest, RefusedReserveIsWrittenBesideTheReservedList) {
    reserve_for(other, kOtherKey);
    std::ofstream(file()) << "/dev/earlier\n";
    EXPECT_EQ(run({"-d", lun.path(self), "-c", "PGR3_RESERVE"}), e_error);
    // A merge writes the surviving old lines first and the discs of this run after them, so
    // "/dev/earlier" comes before the new path.
    EXPECT_EQ(read_lines(file()), (std::vector<std::string>{"/dev/earlier", lun.path(self)}));
    // Publishing renames the lock file over the list, so a finished merge leaves no lock behind.
    EXPECT_FALSE(std::filesystem::exists(lock_file()));
    // The reservation was refused, so the reserved list is not even created.
    EXPECT_FALSE(std::filesystem::exists(file_paths.reserved_drives));
}

TEST_F(RegisteredDrivesTest, InitialisationClearsTheListUnderItsLock) {
    std::ofstream(file()) << "/dev/sdb\n";
    EXPECT_EQ(run({"-I"}), 0);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(std::filesystem::exists(lock_file()));
    // A lock left by a dead writer long ago is broken, as a merge would.
    std::ofstream(file()) << "/dev/sdb\n";
    std::ofstream(lock_file()) << "/dev/sdc\n";
    // Five minutes is 300 seconds, well past the 10-second stale limit. With a fresh time the lock
    // would count as held, and the run would wait four seconds for it and give up.
    std::filesystem::last_write_time(
        lock_file(), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    EXPECT_EQ(run({"-q", "-I"}), 0);
    EXPECT_FALSE(std::filesystem::exists(file()));
    // The dead writer's "/dev/sdc" goes with its lock and is not merged into any list.
    EXPECT_FALSE(std::filesystem::exists(lock_file()));
}

}  // namespace

}  // namespace vorl
