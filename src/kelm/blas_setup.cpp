#include "kelm/blas_setup.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "diagnostics/log.h"

namespace {

// openblas_get_parallel(): how an OpenBLAS build runs its threads.
constexpr int OPENBLAS_PTHREADS = 1;
// Debian's reference BLAS lives in this folder of the library path.
constexpr const char* REFERENCE_BLAS_FOLDER = "/blas/";

// A function of that same (already loaded) library, or null.
template <typename Function>
Function function_of(const std::string& library, const char* name) {
  void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto function = reinterpret_cast<Function>(dlsym(handle, name));
  dlclose(handle);
  return function;
}

}  // namespace

std::string blas_library() {
  Dl_info info{};
  void* sgemm = dlsym(RTLD_DEFAULT, "sgemm_");
  if (!sgemm || !dladdr(sgemm, &info) || !info.dli_fname) return "";
  // The loader names the file as it found it, often through the alternatives' links.
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
}

void set_up_blas() {
  const std::string library = blas_library();
  if (library.find(REFERENCE_BLAS_FOLDER) != std::string::npos) {
    log_line("[kelm] WARN: matrix products run on the reference BLAS (%s), 8 to 100 times "
             "slower: install libopenblas0-openmp (or libopenblas0-pthread)\n",
             library.c_str());
    return;
  }
  const auto get_parallel = function_of<int (*)()>(library, "openblas_get_parallel");
  const auto set_threads = function_of<void (*)(int)>(library, "openblas_set_num_threads");
  if (!get_parallel || !set_threads || get_parallel() != OPENBLAS_PTHREADS) return;
  set_threads(1);
  log_line("[kelm] BLAS: OpenBLAS with its own thread pool (%s), kept at one thread beside "
           "LibTorch's\n",
           library.c_str());
}
