// The statistics panel: a dark translucent box of label/value rows for the
// active session, the picture size first, then the rows of its kind of
// session. Display only; it looks the same in both colour schemes. Rows that
// do not apply are not made at all.
import QtQuick
import Vellicast.Ui

Rectangle {
    id: panel

    property statsData stats
    property bool windows_client: false

    readonly property int mode: Number(panel.stats.mode)
    readonly property bool media: panel.mode === Codes.StatsMode.HighPerformance
    readonly property bool vnc: panel.mode === Codes.StatsMode.Vnc
    readonly property bool rdp: panel.mode === Codes.StatsMode.Rdp

    // "{} kbit/s" up to 999, else Mbit/s with at most one decimal.
    function rate(kbps) {
        if (kbps <= 999) return Texts.t("{} kbit/s", [kbps])
        const tenths = Math.fround(kbps / 100.0)
        const rounded = tenths < 0 ? -Math.round(-tenths) : Math.round(tenths)
        return Texts.t("{} Mbit/s", [rounded / 10.0])
    }

    readonly property var rows: {
        const s = panel.stats
        const out = [[Texts.t("Picture"), Texts.number(s.width) + "×" + Texts.number(s.height)]]
        if (panel.media) {
            out.push([Texts.t("Tiles"), Texts.number(s.tiles)])
            out.push([Texts.t("Frame rate"), Texts.t("{} fps", [s.fps])])
            out.push([Texts.t("Video"), (s.h264 ? "H.264" : "HEVC 4:4:4") + ", "
                      + (panel.windows_client ? "D3D12 Video" : "VideoToolbox")])
            out.push([Texts.t("Video bitrate"), panel.rate(s.video_kbps)])
            out.push([Texts.t("Audio"), s.audio ? "AAC-ELD" : "—"])
            if (s.audio) out.push([Texts.t("Audio bitrate"), panel.rate(s.audio_kbps)])
            out.push([Texts.t("Keyframe requests"), Texts.number(s.keyframe_requests)])
            out.push([Texts.t("Incomplete units"), Texts.number(s.incomplete_units)])
        }
        if (panel.vnc || panel.rdp)
            out.push([panel.vnc ? Texts.t("Encodings") : Texts.t("Codecs"),
                      s.encodings === "" ? "—" : s.encodings])
        if (panel.rdp)
            out.push([Texts.t("Audio"), s.audio
                      ? Texts.t("PCM, {} Hz, {} ch", [s.audio_hz, s.audio_channels]) : "—"])
        if (panel.vnc || panel.rdp) {
            out.push([Texts.t("Received"), panel.rate(s.received_kbps)])
            out.push([Texts.t("Sent"), panel.rate(s.sent_kbps)])
        }
        if (panel.vnc) out.push([Texts.t("Decode time"), Texts.t("{} ms/s", [s.decode_ms])])
        return out
    }

    width: Math.max(250, list.widest + 20)
    height: list.implicitHeight + 20
    radius: 8
    color: "#b8000000"
    border.width: 0
    Accessible.ignored: true

    Column {
        id: list
        objectName: "rows"
        x: 10
        y: 10
        spacing: 3
        width: panel.width - 20
        // The widest row's preferred width.
        readonly property real widest: {
            let w = 0
            for (let i = 0; i < repeater.count; ++i) {
                const r = repeater.itemAt(i)
                if (r) w = Math.max(w, r.implicitWidth)
            }
            return w
        }

        Repeater {
            id: repeater
            model: panel.rows.length
            StatRow {
                objectName: "stat_row_" + index
                width: list.width
                label: panel.rows[index] ? panel.rows[index][0] : ""
                value: panel.rows[index] ? panel.rows[index][1] : ""
            }
        }
    }
}
