# Zero-copy streams: interfaces, memory, copying, limiting, cord, file and
# iostream streams in the lite runtime; the zlib streams in the full one.
kestrium_sources(LITE
  src/orvane/kestrium/io/zero_copy_sink.cc
  src/orvane/kestrium/io/zero_copy_stream.cc
  src/orvane/kestrium/io/zero_copy_stream_impl.cc
  src/orvane/kestrium/io/zero_copy_stream_impl_lite.cc)
kestrium_sources(FULL
  src/orvane/kestrium/io/gzip_stream.cc)
