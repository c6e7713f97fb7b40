/*
 * Builds PDF, ZIP and WordprocessingML test data from plain strings. The two PDF builders number
 * their objects by position in a vector, and assemble_pdf turns that vector into a file with byte
 * offsets. The ZIP writer stores whatever entries it is given, so document_xml output can become
 * one of them.
 */
#include "support/extract_fixtures.h"

#include <zip.h>

#include <cstdio>
#include <stdexcept>

namespace extract_fixtures {
namespace {

// Joins numbered objects into a PDF file with a correct cross-reference table.
std::string assemble_pdf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at the object's first byte: 9 for object
    // 1, right after the 9-byte header.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // One entry more than there are objects, because entry 0 is the head of the free list; five
  // objects give "0 6".
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space, the
    // letter, a space and the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  // /Root is fixed to object 1, so callers must put the catalog first.
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string stream_object(const std::string& dict_extra, const std::string& data) {
  // /Length counts the data alone, not the newline added before endstream.
  return "<< " + dict_extra + "/Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

}  // namespace

std::string text_pdf(const std::vector<std::vector<std::string>>& pages) {
  // 1 catalog, 2 page tree, 3 font, then a page and its content stream per page.
  std::vector<std::string> objects = {"", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const auto& lines : pages) {
    // Object numbers start at 1: with three objects present, the first page is 4 and its content
    // 5, the next page 6 and 7.
    const size_t page_obj = objects.size() + 1;
    std::string content = "BT /F1 14 Tf 72 720 Td 18 TL\n";
    // T* moves down by the 18 points set with TL, so the lines sit at 720, 702, 684. Text goes in
    // unescaped: a backslash or an unbalanced parenthesis would act as PDF string syntax.
    for (const auto& line : lines) content += "(" + line + ") Tj T*\n";
    content += "ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(page_obj + 1) + " 0 R >>");
    objects.push_back(stream_object("", content));
    kids += std::to_string(page_obj) + " 0 R ";
  }
  // Slots 1 and 2 were reserved to keep the numbering; the page tree can be filled only now that
  // all page numbers are known.
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return assemble_pdf(objects);
}

std::string scan_pdf() {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // Four bytes are 2 x 2 pixels of 8-bit grey.
  const std::string pixels("\x00\xff\xff\x00", 4);
  return assemble_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 5 0 R >> >> "
      "/Contents 4 0 R >>",
      stream_object("", "q 400 0 0 400 100 200 cm /Im1 Do Q"),
      stream_object("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 ",
                    pixels),
  });
}

void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    // libzip reads the buffer at zip_close, so it must stay alive until then: `entries` outlives the call.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    // Once added, the source belongs to the archive; until then it is ours, so the failure path
    // frees it before discarding the archive.
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(archive);
    throw std::runtime_error("zip_close failed");
  }
}

std::string document_xml(const std::vector<std::string>& paragraphs) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  // Text is inserted as it is, so a caller must pass & and < already escaped.
  for (const auto& p : paragraphs) xml += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  xml += "</w:body></w:document>";
  return xml;
}

}  // namespace extract_fixtures
