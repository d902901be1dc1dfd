#pragma once
// Bundles with chosen versions, a sandbox folder the confined stand-in pkexec
// may write, and a listing of every path under a folder, for the installer's
// tests and the controller's install hooks.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QString>

namespace installer_fixture {

// A bundle whose Info.plist holds `versionElement` as CFBundleVersion (a
// whole element, e.g. "<string>8</string>"), and one executable file.
inline void makeBundle(const QString& path, const QString& versionElement) {
  ASSERT_TRUE(QDir().mkpath(path + "/Contents/MacOS"));
  QFile info(path + "/Contents/Info.plist");
  ASSERT_TRUE(info.open(QIODevice::WriteOnly));
  info.write(("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "\t<key>CFBundleVersion</key>\n\t" +
              versionElement + "\n</dict>\n</plist>\n")
                 .toUtf8());
  QFile binary(path + "/Contents/MacOS/OmbrelinMic");
  ASSERT_TRUE(binary.open(QIODevice::WriteOnly));
  binary.write("binary");
  binary.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                        QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

inline QString stringVersion(int v) { return QStringLiteral("<string>%1</string>").arg(v); }

// Every file, folder and link under root (links not followed), relative.
inline QSet<QString> tree(const QString& root) {
  QSet<QString> paths;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) paths.insert(QDir(root).relativeFilePath(it.next()));
  return paths;
}

// The paths of tree(root) at and below `under` (relative to root).
inline QSet<QString> below(const QSet<QString>& paths, const QString& under) {
  QSet<QString> found;
  for (const QString& p : paths)
    if (p == under || p.startsWith(under + '/')) found.insert(p);
  return found;
}

}  // namespace installer_fixture
