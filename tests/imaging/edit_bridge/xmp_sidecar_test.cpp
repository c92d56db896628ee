#include "imaging/edit_bridge/xmp_sidecar.h"

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "support/test_environment.h"

namespace lumivar::imaging::edit_bridge {
namespace {

namespace fs = std::filesystem;
using testing::exiftool_xmp;
using testing::read_file;
using testing::write_file;

TEST(XmpSidecar, SidecarPathReplacesTheLastExtension) {
  EXPECT_EQ(xmp_sidecar_path("/s/IMG_0042.CR3"), fs::path("/s/IMG_0042.xmp"));
  EXPECT_EQ(xmp_sidecar_path("/s/a.b.CR3"), fs::path("/s/a.b.xmp"));
  EXPECT_EQ(xmp_sidecar_path("/s/IMG"), fs::path("/s/IMG.xmp"));
}

TEST(XmpSidecar, NewSidecarHoldsTheRatingInOneUnwrappedLine) {
  testing::TempDir dir;
  for (const int32_t rating : {5, -1}) {
    ASSERT_TRUE(write_xmp_sidecar(dir / "IMG_0042.CR3", {rating, std::nullopt}));
    const std::string text = read_file(dir / "IMG_0042.xmp");
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("xpacket"), std::string::npos);
    const auto xmp = exiftool_xmp(dir / "IMG_0042.xmp");
    EXPECT_EQ(xmp.value("XMP-xmp:Rating", 0), rating);
    EXPECT_FALSE(xmp.contains("XMP-xmp:Label"));
  }
  EXPECT_FALSE(fs::exists(dir / "IMG_0042.CR3"));  // the photo itself is never touched
}

TEST(XmpSidecar, ExistingSidecarKeepsEverythingButRatingAndLabel) {
  testing::TempDir dir;
  fs::copy_file(testing::test_data_dir() / "edit_bridge" / "develop_settings.xmp",
                dir / "IMG_0007.xmp");
  fs::create_hard_link(dir / "IMG_0007.xmp", dir / "outbox.xmp");

  ASSERT_TRUE(write_xmp_sidecar(dir / "IMG_0007.NEF", {4, std::nullopt}));

  for (const char* name : {"IMG_0007.xmp", "outbox.xmp"}) {
    const auto xmp = exiftool_xmp(dir / name);
    EXPECT_EQ(xmp.value("XMP-xmp:Rating", 0), 4) << name;
    EXPECT_FALSE(xmp.contains("XMP-xmp:Label")) << name;
    EXPECT_EQ(xmp.value("XMP-crs:Exposure2012", ""), "+0.35") << name;
    EXPECT_EQ(xmp.value("XMP-crs:WhiteBalance", ""), "Custom") << name;
    EXPECT_EQ(xmp.value("XMP-crs:ColorTemperature", 0), 5600) << name;
    EXPECT_EQ(xmp.value("XMP-dc:Title", ""), "Class photo") << name;
    EXPECT_EQ(xmp["XMP-dc:Subject"], json::Json::parse(R"(["school","portrait"])")) << name;
  }
  EXPECT_TRUE(fs::equivalent(dir / "IMG_0007.xmp", dir / "outbox.xmp"));

  ASSERT_TRUE(write_xmp_sidecar(dir / "IMG_0007.NEF", {std::nullopt, std::string("Green")}));
  const auto relabelled = exiftool_xmp(dir / "outbox.xmp");
  EXPECT_FALSE(relabelled.contains("XMP-xmp:Rating"));
  EXPECT_EQ(relabelled.value("XMP-xmp:Label", ""), "Green");
  EXPECT_EQ(relabelled.value("XMP-crs:Exposure2012", ""), "+0.35");
}

// The toolkit reads an alias such as xmp:Locale as dc:language with a simple value and makes that
// a bag only on the next reading: the packet written is the settled form, so a sidecar rewritten
// with the same rating and label keeps its bytes.
TEST(XmpSidecar, RewritingWithTheSameChangeKeepsTheBytes) {
  const std::string existing =
      R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
      R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Locale="en" xmp:Label="Red"/>)"
      R"(</rdf:RDF></x:xmpmeta>)";
  const XmpSidecarUpdate update{-1, std::string("Green")};
  const auto first = update_xmp_packet(std::string_view(existing), update);
  ASSERT_TRUE(first);
  const auto again = update_xmp_packet(std::string_view(*first), update);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_NE(first->find("<xmp:Label>Green</xmp:Label>"), std::string::npos) << *first;
}

TEST(XmpSidecar, RatingsOutsideTheScaleAreRefusedBeforeTheFileIsLookedAt) {
  testing::TempDir dir;
  for (const int32_t rating : {0, 6, -2}) {
    const auto written = write_xmp_sidecar(dir / "IMG.CR3", {rating, std::nullopt});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              fmt::format("Invalid XMP rating: {} (must be -1 or 1..=5)", rating));
  }
  EXPECT_FALSE(fs::exists(dir / "IMG.xmp"));
}

TEST(XmpSidecar, UnreadableSidecarsFailAndStayAsTheyWere) {
  testing::TempDir dir;
  for (const std::string& bytes :
       {std::string("<x:xmpmeta \xff\xfe broken"), std::string("no xml at all <<<")}) {
    write_file(dir / "IMG.xmp", bytes);
    const auto written = write_xmp_sidecar(dir / "IMG.CR3", {5, std::nullopt});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, XmpSidecarErrorKind::ReadFailed);
    EXPECT_TRUE(written.error().message().starts_with("XMP read failed: "));
    EXPECT_EQ(read_file(dir / "IMG.xmp"), bytes);
  }
}

// The toolkit writes namespace URIs unescaped: a sidecar declaring one with "&amp;" would come
// out as text that is no XML. The update is refused and the sidecar stays readable as it was.
// A namespace URI holding "&" is written unescaped: the packet would be no XML. With "&amp;amp;"
// the first packet still reads, as a URI holding "&amp;", but the one read back from it does not.
TEST(XmpSidecar, PacketThatWouldNotReadBackIsNeverWritten) {
  testing::TempDir dir;
  for (const char* uri : {"http://example.com/a&amp;b/", "http://example.com/a&amp;amp;b/"}) {
    SCOPED_TRACE(uri);
    const std::string bytes =
        std::string(
            R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
            R"(<rdf:Description rdf:about="" xmlns:my=")") +
        uri + R"(" my:Note="kept"/></rdf:RDF></x:xmpmeta>)";
    write_file(dir / "IMG.xmp", bytes);
    const auto written = write_xmp_sidecar(dir / "IMG.CR3", {3, std::nullopt});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, XmpSidecarErrorKind::WriteFailed);
    EXPECT_TRUE(written.error().message().starts_with(
        "XMP write failed: serialized packet does not read back"));
    EXPECT_EQ(read_file(dir / "IMG.xmp"), bytes);
  }
}

}  // namespace
}  // namespace lumivar::imaging::edit_bridge
