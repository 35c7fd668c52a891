// The mapped weight archive: stored records are viewed in the mapped file and
// outlive the archive's record; records that cannot be used in place
// (compressed, unaligned) are read and copied, with the same values.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "manifest_loader/archive_writer.h"
#include "manifest_loader/manifest_loader.h"
#include "test_support.h"

namespace {

using kelm_test::temp_path;
using ManifestPtr = std::unique_ptr<ManifestData, decltype(&manifest_free)>;

const at::Tensor& weight() {
  static const at::Tensor values = at::randn({96, 40});
  return values;
}
const at::Tensor& bias() {
  static const at::Tensor values = at::randn({40});
  return values;
}

// An archive of our writer: every record stored and 64-byte aligned.
std::string written_archive() {
  const std::string path = temp_path("mapped.kelm");
  ArchiveWriter writer(path);
  writer.add("weight", weight());
  writer.add("bias", bias());
  writer.finish();
  return path;
}

// The same archive rewritten by Python's zipfile: records `compression`
// ("deflated" or "stored") and, stored, at whatever offsets zipfile picks
// (a leading entry of odd length puts them off the alignment).
std::string rewritten_archive(const std::string& compression) {
  const std::string path = temp_path("rewritten-" + compression + ".kelm");
  const std::string script = temp_path("rewrite.py");
  kelm_test::write_file(script, R"(
import sys, zipfile
source, target, method = sys.argv[1], sys.argv[2], sys.argv[3]
kind = zipfile.ZIP_DEFLATED if method == "deflated" else zipfile.ZIP_STORED
with zipfile.ZipFile(source) as src, zipfile.ZipFile(target, "w") as out:
    names = src.namelist()
    top = names[0].split("/")[0]
    out.writestr(top + "/.padding", b"odd", zipfile.ZIP_STORED)
    for name in names:
        out.writestr(name, src.read(name), kind if "/data/" in name else zipfile.ZIP_STORED)
)");
  const int status = kelm_test::run_shell(std::string(KELM_PYTHON) + " " + script + " " +
                                          written_archive() + " " + path + " " + compression);
  EXPECT_EQ(status, 0);
  return path;
}

ManifestPtr load(const std::string& path) { return ManifestPtr(manifest_load(path), &manifest_free); }

TEST(MappedArchive, StoredRecordsAreViewedInTheMappedFileAndOutliveTheArchive) {
  at::Tensor view;
  at::Tensor copy;
  {
    const ManifestPtr archive = load(written_archive());
    ASSERT_NE(archive, nullptr);
    view = manifest_view_tensor(archive.get(), "weight");
    copy = manifest_get_tensor(archive.get(), "weight");
    ASSERT_TRUE(view.defined() && copy.defined());
    EXPECT_TRUE(manifest_is_mapped(archive.get(), view));
    EXPECT_FALSE(manifest_is_mapped(archive.get(), copy)) << "manifest_get_tensor must copy";
    EXPECT_TRUE(manifest_is_mapped(archive.get(), manifest_view_tensor(archive.get(), "bias")));
  }
  // The archive record is gone; the view keeps the mapping alive.
  EXPECT_TRUE(at::equal(view, weight()));
  EXPECT_TRUE(at::equal(copy, weight()));
}

TEST(MappedArchive, CompressedAndUnalignedRecordsAreCopiedWithTheSameValues) {
  for (const std::string compression : {"deflated", "stored"}) {
    SCOPED_TRACE(compression);
    testing::internal::CaptureStderr();
    const ManifestPtr archive = load(rewritten_archive(compression));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(archive, nullptr) << log;
    for (const auto& [name, expected] : {std::pair{"weight", weight()}, std::pair{"bias", bias()}}) {
      const at::Tensor view = manifest_view_tensor(archive.get(), name);
      ASSERT_TRUE(view.defined()) << name;
      EXPECT_FALSE(manifest_is_mapped(archive.get(), view)) << name;
      EXPECT_TRUE(at::equal(view, expected)) << name;
    }
  }
}

}  // namespace
