// libgomp's workers wait at each barrier, and for each next parallel region,
// by spinning GOMP_SPINCOUNT rounds (300 000 unless set: milliseconds) before
// they sleep. Where two processes' teams share cores, each spins away the
// time slices that the other's workers need to reach its barrier: two
// syntheses at once on the same 7 cores took more than 25 times as long as
// one, and on 2 cores 7 to 10 times. With 30 000 rounds the two took about
// twice as long as one, and a synthesis alone was as fast as before. libgomp reads the
// setting once, when it is loaded, before any code of the program runs; so
// the server, started without a setting of the user's (this variable or
// OMP_WAIT_POLICY), starts itself once more with it, from its preinit array,
// before the initialisers of its libraries have run (about a quarter of a
// second, once).
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

constexpr const char* SPIN_SETTING = "GOMP_SPINCOUNT=30000";

bool is_set(char** envp, const char* name) {
  const size_t length = std::strlen(name);
  for (char** entry = envp; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return true;
  return false;
}

void start_with_short_spin(int, char** argv, char** envp) {
  if (envp == nullptr || is_set(envp, "GOMP_SPINCOUNT") || is_set(envp, "OMP_WAIT_POLICY")) return;
  std::vector<char*> environment;
  for (char** entry = envp; *entry != nullptr; ++entry) environment.push_back(*entry);
  environment.push_back(const_cast<char*>(SPIN_SETTING));
  environment.push_back(nullptr);
  execve("/proc/self/exe", argv, environment.data());  // returns only if it failed: go on as is
}

__attribute__((section(".preinit_array"), used)) void (*const openmp_spin_setting)(int, char**,
                                                                                  char**) =
    start_with_short_spin;

}  // namespace
