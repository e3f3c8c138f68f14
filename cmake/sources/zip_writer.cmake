# Writing stored zip archives (zip, jar and srcjar outputs) and their CRC-32.
kestrium_sources(KESTC
  src/orvane/kestrium/compiler/zip_writer.cc)
