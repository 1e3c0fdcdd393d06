import QtQuick

// A small line drawing in place of the symbol images of the desktop design (Linux has no symbol
// font): "tray.full", "text.bubble", "apps.iphone", "cable.connector", "arrow.down.circle",
// "folder", "gearshape" and "plus". Drawn on a 16-unit grid, scaled to the item's size.
Canvas {
    id: icon
    property string symbol
    property color color: palette.windowText

    implicitWidth: Math.round(fontInfo.height * 1.15)
    implicitHeight: implicitWidth
    Accessible.ignored: true

    FontMetrics {
        id: fontInfo
    }

    onSymbolChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const s = Math.min(width, height) / 16;
        if (s <= 0)
            return;
        ctx.save();
        ctx.translate((width - 16 * s) / 2, (height - 16 * s) / 2);
        ctx.scale(s, s);
        ctx.strokeStyle = icon.color;
        ctx.fillStyle = icon.color;
        ctx.lineWidth = 1.4;
        ctx.lineCap = "round";
        ctx.lineJoin = "round";
        function line(x1, y1, x2, y2) {
            ctx.beginPath();
            ctx.moveTo(x1, y1);
            ctx.lineTo(x2, y2);
            ctx.stroke();
        }
        function roundRect(x, y, w, h, r) {
            ctx.beginPath();
            ctx.moveTo(x + r, y);
            ctx.arcTo(x + w, y, x + w, y + h, r);
            ctx.arcTo(x + w, y + h, x, y + h, r);
            ctx.arcTo(x, y + h, x, y, r);
            ctx.arcTo(x, y, x + w, y, r);
            ctx.closePath();
            ctx.stroke();
        }
        switch (icon.symbol) {
        case "tray.full":
            ctx.beginPath();
            ctx.moveTo(1.5, 9);
            ctx.lineTo(5, 9);
            ctx.lineTo(6, 11);
            ctx.lineTo(10, 11);
            ctx.lineTo(11, 9);
            ctx.lineTo(14.5, 9);
            ctx.lineTo(14.5, 14);
            ctx.lineTo(1.5, 14);
            ctx.closePath();
            ctx.stroke();
            line(4, 3, 12, 3);
            line(4, 6, 12, 6);
            break;
        case "text.bubble":
            ctx.beginPath();
            ctx.moveTo(4, 2);
            ctx.lineTo(12, 2);
            ctx.arcTo(14.5, 2, 14.5, 4.5, 2.5);
            ctx.lineTo(14.5, 9);
            ctx.arcTo(14.5, 11.5, 12, 11.5, 2.5);
            ctx.lineTo(7.5, 11.5);
            ctx.lineTo(3.5, 14.5);
            ctx.lineTo(4.2, 11.5);
            ctx.arcTo(1.5, 11.5, 1.5, 9, 2.5);
            ctx.lineTo(1.5, 4.5);
            ctx.arcTo(1.5, 2, 4, 2, 2.5);
            ctx.closePath();
            ctx.stroke();
            line(4.5, 5.5, 11.5, 5.5);
            line(4.5, 8.3, 9.5, 8.3);
            break;
        case "apps.iphone":
            roundRect(4, 1.2, 8, 13.6, 2);
            line(7, 12.3, 9, 12.3);
            break;
        case "cable.connector":
            roundRect(4, 4.5, 8, 6, 1.2);
            line(6.2, 1.5, 6.2, 4.5);
            line(9.8, 1.5, 9.8, 4.5);
            line(8, 10.5, 8, 15);
            break;
        case "arrow.down.circle":
            ctx.beginPath();
            ctx.arc(8, 8, 6.5, 0, 2 * Math.PI);
            ctx.stroke();
            line(8, 4.5, 8, 11);
            ctx.beginPath();
            ctx.moveTo(5.3, 8.4);
            ctx.lineTo(8, 11.1);
            ctx.lineTo(10.7, 8.4);
            ctx.stroke();
            break;
        case "folder":
            ctx.beginPath();
            ctx.moveTo(1.5, 3.5);
            ctx.lineTo(6, 3.5);
            ctx.lineTo(7.5, 5.2);
            ctx.lineTo(14.5, 5.2);
            ctx.lineTo(14.5, 13.5);
            ctx.lineTo(1.5, 13.5);
            ctx.closePath();
            ctx.stroke();
            break;
        case "gearshape":
            for (let i = 0; i < 8; ++i) {
                const a = i * Math.PI / 4;
                ctx.lineWidth = 2.2;
                line(8 + 5 * Math.cos(a), 8 + 5 * Math.sin(a), 8 + 6.6 * Math.cos(a), 8 + 6.6 * Math.sin(a));
            }
            ctx.lineWidth = 1.4;
            ctx.beginPath();
            ctx.arc(8, 8, 4.8, 0, 2 * Math.PI);
            ctx.stroke();
            ctx.beginPath();
            ctx.arc(8, 8, 1.9, 0, 2 * Math.PI);
            ctx.stroke();
            break;
        case "plus":
            ctx.lineWidth = 1.6;
            line(8, 2.5, 8, 13.5);
            line(2.5, 8, 13.5, 8);
            break;
        }
        ctx.restore();
    }
}
