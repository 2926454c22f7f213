#include "records/upload.hpp"

#include "json/record.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const UploadedPart*) {
  static const auto desc = Record<UploadedPart>("UploadedPart")
                               .required("n", &UploadedPart::n)
                               .required("etag", &UploadedPart::etag)
                               .required("size_bytes", &UploadedPart::size_bytes)
                               .done();
  return desc;
}

const RecordDesc& describe(const Upload*) {
  static const auto desc = Record<Upload>("Upload")
                               .required("id", &Upload::id)
                               .required("recording_id", &Upload::recording_id)
                               .required("status", &Upload::status)
                               .required("part_size_bytes", &Upload::part_size_bytes)
                               .required("part_count", &Upload::part_count)
                               .defaulted("uploaded_parts", &Upload::uploaded_parts)
                               .required("expires_at", &Upload::expires_at)
                               .done();
  return desc;
}

const RecordDesc& describe(const UploadSlot*) {
  static const auto desc = Record<UploadSlot>("UploadSlot")
                               .required("upload", &UploadSlot::upload)
                               .required("recording", &UploadSlot::recording)
                               .done();
  return desc;
}

const RecordDesc& describe(const UploadPartUrl*) {
  static const auto desc = Record<UploadPartUrl>("UploadPartUrl")
                               .required("n", &UploadPartUrl::n)
                               .required("url", &UploadPartUrl::url)
                               .required("expires_at", &UploadPartUrl::expires_at)
                               .done();
  return desc;
}

const RecordDesc& describe(const Parts*) {
  static const auto desc = Record<Parts>("Parts").required("parts", &Parts::parts).done();
  return desc;
}

const RecordDesc& describe(const Track*) {
  static const auto desc = Record<Track>("Track")
                               .required("id", &Track::id)
                               .required("kind", &Track::kind)
                               .required("name", &Track::name)
                               .required("content_type", &Track::content_type)
                               .required("status", &Track::status)
                               .required("size_bytes", &Track::size_bytes)
                               .optional("package_version", &Track::package_version)
                               .done();
  return desc;
}

const RecordDesc& describe(const TrackSlot*) {
  static const auto desc = Record<TrackSlot>("TrackSlot")
                               .required("track", &TrackSlot::track)
                               .required("url", &TrackSlot::url)
                               .required("expires_at", &TrackSlot::expires_at)
                               .done();
  return desc;
}

const RecordDesc& describe(const Completed*) {
  static const auto desc =
      Record<Completed>("Completed").required("recording", &Completed::recording).done();
  return desc;
}

const RecordDesc& describe(const ServerTime*) {
  static const auto desc = Record<ServerTime>("ServerTime")
                               .required("now", &ServerTime::now)
                               .required("request_received_at", &ServerTime::request_received_at)
                               .done();
  return desc;
}

const RecordDesc& describe(const Playback*) {
  static const auto desc = Record<Playback>("Playback")
                               .optional("url", &Playback::url)
                               .required("kind", &Playback::kind)
                               .required("expires_at", &Playback::expires_at)
                               .done();
  return desc;
}

const RecordDesc& describe(const DownloadLink*) {
  static const auto desc = Record<DownloadLink>("DownloadLink")
                               .required("url", &DownloadLink::url)
                               .required("size_bytes", &DownloadLink::size_bytes)
                               .required("content_type", &DownloadLink::content_type)
                               .required("expires_at", &DownloadLink::expires_at)
                               .done();
  return desc;
}

const RecordDesc& describe(const TrackDownload*) {
  using T = TrackDownload;
  static const auto desc = Record<T>("TrackDownload")
                               .required("id", &T::id)
                               .required("kind", &T::kind)
                               .required("name", &T::name)
                               .required("content_type", &T::content_type)
                               .required("status", &T::status)
                               .required("size_bytes", &T::size_bytes)
                               .optional("package_version", &T::package_version)
                               .optional("url", &T::url)
                               .required("expires_at", &T::expires_at)
                               .done();
  return desc;
}

}  // namespace dl::records
