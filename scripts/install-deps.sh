#!/usr/bin/env bash
# Installs, from Debian's archive, everything the build, the demo and the tests need.
# Run as root on Debian 12; packages already present are left as they are.
set -euo pipefail

packages=(
  g++ cmake make pkg-config       # the build
  patch                           # our patches to libdeflate's source
  clang-format                    # layout check
  zlib1g-dev                      # the tests' reference inflater (the engine uses libdeflate, built from source)
  libgtest-dev                    # unit tests
  libarchive-dev                  # independent ZIP reader for the unit tests
  python3 python3-pytest          # end-to-end tests
  python3-pefile                  # reads the Windows binaries' version resources
  unzip 7zip libarchive-tools     # independent readers for the end-to-end tests
  openjdk-17-jdk-headless         # one more: Java's java.util.zip (ZipReader.java)
  libarchive-zip-perl             # and Perl's Archive::Zip, which finds ZIP64 sizes only through the ZIP64 end records
  strace                          # system-call failures caused by the fault tests
  acl                             # setfacl and getfacl, for the access-list tests
  systemd util-linux              # systemd-analyze and flock, for the README's scheduling recipes
  logrotate faketime              # the README's rotated-logs recipe, rotated on two given nights
  locales                         # localedef, for the French collation test
  exfat-fuse exfatprogs ntfs-3g   # the tests on exFAT and NTFS images
  dosfstools                      # mkfs.vfat, for the tests on a FAT image (the kernel's driver)
  g++-mingw-w64-x86-64-posix      # the Windows build
  gcc-mingw-w64-base mingw-w64-x86-64-dev  # their copyright files, quoted in THIRD-PARTY-NOTICES
  wine64                          # the end-to-end tests of the Windows build
)

bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"
