// Namespaces of a process's own: a process without privilege (root's tests run one as nobody)
// makes itself an IPC namespace, and a shared memory segment made there is seen by nobody else.
#include "platform/linux/process/namespaces.h"

#include <grp.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr uid_t nobody = 65534;

// The makers of the System V shared memory segments this process sees.
std::vector<std::string> segmentMakers() {
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // the heading
    std::vector<std::string> makers;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string key, id, perms, size, maker;
        fields >> key >> id >> perms >> size >> maker;
        makers.push_back(maker);
    }
    return makers;
}

// Run in a child as nobody: makes a segment that every user may read and write in an IPC
// namespace of its own, says so on `ready` and removes it once `done` closes. The exit code tells
// which step failed.
[[noreturn]] void makeSegmentAsNobody(int ready, int done) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
        ::_exit(2);
    }
    // As a process started by that user (a change of user leaves one that is not dumpable,
    // whose files in /proc belong to root).
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(2);
    if (!platform::process::enterOwnUserNamespace()) ::_exit(3);
    if (!platform::process::enterOwnIpcNamespace()) ::_exit(4);
    const int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0666);
    if (id < 0) ::_exit(5);
    const char made = 1;
    if (::write(ready, &made, 1) != 1) ::_exit(6);
    char ignored;
    static_cast<void>(::read(done, &ignored, 1));
    ::shmctl(id, IPC_RMID, nullptr);
    ::_exit(0);
}

TEST(Namespaces, SharedMemoryOfAProcessWithoutPrivilegeIsSeenByNobodyElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs a process as nobody, which takes root";
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        makeSegmentAsNobody(ready[1], done[0]);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char made = 0;
    const bool madeIt = ::read(ready[0], &made, 1) == 1;
    if (madeIt) {
        for (const auto& maker : segmentMakers()) EXPECT_NE(maker, std::to_string(child));
    }
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(madeIt);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
    ::close(ready[0]);
}

}  // namespace
