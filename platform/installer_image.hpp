// Installer images: a squashfs file holding the application bundle at its top beside a link
// "Applications" to the system applications folder. The bundle is reached through a read-only
// FUSE mount when the FUSE device is usable, else by extracting the image into the mount point.
#pragma once

#include <QString>

#include <QByteArray>
#include <QStringList>

#include <expected>
#include <functional>

namespace ostrane::platform {

struct ToolFailure {
  // False: the tool could not be started and description is the system's; true: it ran and failed.
  bool ran = false;
  QString description;
};

class InstallerImage {
 public:
  enum class Access { Mount, Extract };
  // Mount when /dev/fuse can be opened and the FUSE tools are present; testing builds may force
  // extraction.
  static Access chooseAccess();

  explicit InstallerImage(Access access = chooseAccess()) : m_access(access) {}
  Access access() const { return m_access; }

  // Makes the image's top folder visible at mountPoint, an existing empty folder. A mount that
  // fails is retried as an extraction. An extraction runs the check first, if one is set: it may
  // throw to stop everything before anything is extracted, and it names the only paths (relative
  // to the image's top folder) that are extracted, none at all when the list is empty. Without a
  // check the whole image is extracted.
  std::expected<void, ToolFailure> attach(const QString& image, const QString& mountPoint);
  using ExtractionCheck = std::function<QStringList(const QString& image, const QString& mountPoint)>;
  void setExtractionCheck(ExtractionCheck check) { m_extractionCheck = std::move(check); }
  // The image's entry list ("unsquashfs -lls" with paths from its top folder), at most maxBytes.
  static std::expected<QByteArray, ToolFailure> list(const QString& image, qsizetype maxBytes);
  // Extracts only the given paths (relative to the image's top folder) into mountPoint.
  static std::expected<void, ToolFailure> extractOnly(const QString& image, const QString& mountPoint,
                                                      const QStringList& paths);
  // Undoes attach.
  std::expected<void, ToolFailure> detach(const QString& mountPoint);
  // Copies a bundle with its modes, links, times and attributes to a new path.
  static std::expected<void, ToolFailure> copyBundle(const QString& from, const QString& to);

 private:
  Access m_access;
  ExtractionCheck m_extractionCheck;
};

}  // namespace ostrane::platform
