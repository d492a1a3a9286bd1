// The clipboard channel: text and pictures both ways. The library calls us on the
// channel's own thread, which must never touch the local clipboard: what the server
// offers is fetched at once and handed to the GUI thread queued, and the server's
// requests are answered from the copy the GUI thread last gave the session.
#include "uRdpCore.h"

#include <QBuffer>
#include <QtEndian>

#include <freerdp/client/channels.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/event.h>
#include <freerdp/settings.h>

#include <cstring>

namespace RdpImpl {

namespace {

// The standard formats this side speaks: CF_DIB and CF_UNICODETEXT.
enum : UINT32 { cfDib = 8, cfUnicodeText = 13 };

// A DIB is a bitmap file without its 14-byte file header.
QImage ImageFromDib(const QByteArray &dib) {
  if (dib.size() < 40) return QImage();
  const quint32 headerSize = qFromLittleEndian<quint32>(dib.constData());
  const quint16 bits = qFromLittleEndian<quint16>(dib.constData() + 14);
  const quint32 compression = qFromLittleEndian<quint32>(dib.constData() + 16);
  quint32 colours = qFromLittleEndian<quint32>(dib.constData() + 32);
  if (colours == 0 && bits <= 8) colours = 1u << bits;
  // Three colour masks follow a plain info header when the bitmap uses bit fields.
  const quint32 masks = (compression == 3 && headerSize == 40) ? 12 : 0;
  const quint32 offset = 14 + headerSize + masks + colours * 4;
  QByteArray file(14, '\0');
  file[0] = 'B';
  file[1] = 'M';
  qToLittleEndian<quint32>(quint32(14 + dib.size()), file.data() + 2);
  qToLittleEndian<quint32>(offset, file.data() + 10);
  return QImage::fromData(file + dib, "BMP");
}

// xrdp 0.9 (Debian 12 has 0.9.21) puts a file header of fixed content in front of
// the DIB it hands on to the programs of its desktop, and drops as many bytes at
// the end as that header is long: the picture's last pixels. Readers that follow
// the format take the size of the pixels from the header and ignore what follows
// them (the system's own clipboard hands out whole memory blocks, often larger), so
// a tail of that size costs nothing elsewhere and brings the whole picture through.
constexpr int DIB_SPARE_TAIL = 14;

// A 24-bit DIB with a plain 40-byte header, bottom-up rows padded to four bytes,
// and the size of the pixels filled in.
QByteArray DibFromImage(const QImage &image) {
  if (image.isNull()) return QByteArray();
  QByteArray file;
  QBuffer buffer(&file);
  buffer.open(QIODevice::WriteOnly);
  if (!image.convertToFormat(QImage::Format_RGB32).save(&buffer, "BMP") || file.size() <= 14) return QByteArray();
  return file.mid(14) + QByteArray(DIB_SPARE_TAIL, '\0');
}

TCore *CoreOfClip(CliprdrClientContext *clip) { return static_cast<TCore *>(clip->custom); }

// With ClipLock held.
UINT SendFormats(TCore *core, CliprdrClientContext *clip) {
  CLIPRDR_FORMAT formats[2]{};
  UINT32 count = 0;
  if (!core->LocalText.isEmpty()) formats[count++].formatId = cfUnicodeText;
  if (!core->LocalDib.isEmpty()) formats[count++].formatId = cfDib;
  CLIPRDR_FORMAT_LIST list{};
  list.msgType = CB_FORMAT_LIST;
  list.numFormats = count;
  list.formats = formats;
  return clip->ClientFormatList(clip, &list);
}

UINT MonitorReady(CliprdrClientContext *clip, const CLIPRDR_MONITOR_READY *) {
  TCore *core = CoreOfClip(clip);
  CLIPRDR_GENERAL_CAPABILITY_SET general{};
  general.capabilitySetType = CB_CAPSTYPE_GENERAL;
  general.capabilitySetLength = CB_CAPSTYPE_GENERAL_LEN;
  general.version = CB_CAPS_VERSION_2;
  general.generalFlags = CB_USE_LONG_FORMAT_NAMES;
  CLIPRDR_CAPABILITIES caps{};
  caps.msgType = CB_CLIP_CAPS;
  caps.cCapabilitiesSets = 1;
  caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET *>(&general);
  const UINT rc = clip->ClientCapabilities(clip, &caps);
  if (rc != CHANNEL_RC_OK) return rc;
  std::lock_guard<std::mutex> g(core->ClipLock);
  core->ClipReady = true;
  return SendFormats(core, clip);
}

UINT ServerCapabilities(CliprdrClientContext *, const CLIPRDR_CAPABILITIES *) { return CHANNEL_RC_OK; }

UINT ServerFormatList(CliprdrClientContext *clip, const CLIPRDR_FORMAT_LIST *list) {
  CLIPRDR_FORMAT_LIST_RESPONSE answer{};
  answer.msgType = CB_FORMAT_LIST_RESPONSE;
  answer.msgFlags = CB_RESPONSE_OK;
  const UINT rc = clip->ClientFormatListResponse(clip, &answer);
  if (rc != CHANNEL_RC_OK) return rc;
  // Text wins over a picture, as most programs that offer both mean the text.
  UINT32 wanted = 0;
  for (UINT32 i = 0; i < list->numFormats; ++i) {
    if (list->formats[i].formatId == cfUnicodeText) wanted = cfUnicodeText;
    if (list->formats[i].formatId == cfDib && !wanted) wanted = cfDib;
  }
  if (!wanted) return CHANNEL_RC_OK;
  clip->lastRequestedFormatId = wanted;
  CLIPRDR_FORMAT_DATA_REQUEST request{};
  request.msgType = CB_FORMAT_DATA_REQUEST;
  request.dataLen = 4;
  request.requestedFormatId = wanted;
  return clip->ClientFormatDataRequest(clip, &request);
}

UINT ServerFormatListResponse(CliprdrClientContext *, const CLIPRDR_FORMAT_LIST_RESPONSE *) { return CHANNEL_RC_OK; }

UINT ServerFormatDataResponse(CliprdrClientContext *clip, const CLIPRDR_FORMAT_DATA_RESPONSE *response) {
  if (response->msgFlags & CB_RESPONSE_FAIL || !response->requestedFormatData) return CHANNEL_RC_OK;
  TCore *core = CoreOfClip(clip);
  const QByteArray data(reinterpret_cast<const char *>(response->requestedFormatData), int(response->dataLen));
  if (clip->lastRequestedFormatId == cfUnicodeText) {
    QString text = QString::fromUtf16(reinterpret_cast<const char16_t *>(data.constData()), data.size() / 2);
    const int end = text.indexOf(QChar(0));
    if (end >= 0) text.truncate(end);
    core->PostClipboard(text, QImage());
  } else if (clip->lastRequestedFormatId == cfDib) {
    const QImage image = ImageFromDib(data);
    if (!image.isNull()) core->PostClipboard(QString(), image);
  }
  return CHANNEL_RC_OK;
}

UINT ServerFormatDataRequest(CliprdrClientContext *clip, const CLIPRDR_FORMAT_DATA_REQUEST *request) {
  TCore *core = CoreOfClip(clip);
  QByteArray data;
  {
    std::lock_guard<std::mutex> g(core->ClipLock);
    if (request->requestedFormatId == cfUnicodeText && !core->LocalText.isEmpty()) {
      data = QByteArray(reinterpret_cast<const char *>(core->LocalText.utf16()), int(core->LocalText.size() * 2));
      data.append(2, '\0');
    } else if (request->requestedFormatId == cfDib) {
      data = core->LocalDib;
    }
  }
  CLIPRDR_FORMAT_DATA_RESPONSE response{};
  response.msgType = CB_FORMAT_DATA_RESPONSE;
  response.msgFlags = data.isEmpty() ? CB_RESPONSE_FAIL : CB_RESPONSE_OK;
  response.dataLen = UINT32(data.size());
  response.requestedFormatData = reinterpret_cast<const BYTE *>(data.constData());
  return clip->ClientFormatDataResponse(clip, &response);
}

void ChannelConnected(void *context, const ChannelConnectedEventArgs *e) {
  if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) != 0) return;
  auto *clip = static_cast<CliprdrClientContext *>(e->pInterface);
  TCore *core = CoreOf(static_cast<rdpContext *>(context));
  clip->custom = core;
  clip->MonitorReady = MonitorReady;
  clip->ServerCapabilities = ServerCapabilities;
  clip->ServerFormatList = ServerFormatList;
  clip->ServerFormatListResponse = ServerFormatListResponse;
  clip->ServerFormatDataRequest = ServerFormatDataRequest;
  clip->ServerFormatDataResponse = ServerFormatDataResponse;
  std::lock_guard<std::mutex> g(core->ClipLock);
  core->Clip = clip;
}

void ChannelDisconnected(void *context, const ChannelDisconnectedEventArgs *e) {
  if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) != 0) return;
  TCore *core = CoreOf(static_cast<rdpContext *>(context));
  std::lock_guard<std::mutex> g(core->ClipLock);
  core->Clip = nullptr;
  core->ClipReady = false;
}

} // namespace

BOOL PrepareClipboard(TCore *core, freerdp *instance) {
  // Off means no channel at all, not a channel that stays silent.
  if (!core->Params.Clipboard) return freerdp_settings_set_bool(instance->settings, FreeRDP_RedirectClipboard, FALSE);
  rdpContext *context = instance->context;
  PubSub_SubscribeChannelConnected(context->pubSub, reinterpret_cast<pChannelConnectedEventHandler>(ChannelConnected));
  PubSub_SubscribeChannelDisconnected(context->pubSub,
                                      reinterpret_cast<pChannelDisconnectedEventHandler>(ChannelDisconnected));
  return freerdp_settings_set_bool(instance->settings, FreeRDP_RedirectClipboard, TRUE);
}

void OfferClipboard(TCore *core, const QString &text, const QImage &image) {
  const QByteArray dib = text.isEmpty() ? DibFromImage(image) : QByteArray();
  std::lock_guard<std::mutex> g(core->ClipLock);
  core->LocalText = text;
  core->LocalDib = dib;
  // The channel only queues what it sends, so this does not wait for the network.
  if (core->Clip && core->ClipReady) SendFormats(core, core->Clip);
}

} // namespace RdpImpl
