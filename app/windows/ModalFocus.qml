import QtQuick
import QtQuick.Controls

// Keeps the keyboard focus inside a modal popup while it is open. The dimmed controls behind it
// cannot be clicked, and with this they cannot be reached by Tab either (Space on a hidden button
// would act behind the sheet). Focus that leaves the popup for the window behind it is moved back:
// on to the popup's first control when it left forwards, to its last when it left backwards.
// Focus in another popup opened over it (a combo box's list, a menu) is left alone. Closed, it
// gives the focus back to the control that had it before (when that control is still shown), so
// the next Tab goes on from there rather than from the window's start.
QtObject {
    id: trap
    // The popup (a Popup or Dialog) to hold the focus in.
    required property var popup
    // The popup's own item, holding its header, content and footer.
    readonly property Item box: popup && popup.contentItem ? popup.contentItem.parent : null
    readonly property var window: popup && popup.parent ? popup.parent.Window.window || null : null
    property Item last: null
    property Item returnTo: null

    function within(item, root) {
        for (let i = item; i; i = i.parent)
            if (i === root)
                return true;
        return false;
    }
    // The next item inside the popup in the focus chain, from `from` in that direction.
    function enter(from, forward) {
        let next = from;
        for (let n = 0; n < 2000 && next; ++n) {
            next = next.nextItemInFocusChain(forward);
            if (within(next, box)) {
                next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason);
                return;
            }
        }
        popup.forceActiveFocus();
    }
    function check() {
        // Only while fully open: when it closes, the focus goes back to the window behind it.
        if (!popup.opened || !box || !window)
            return;
        const focused = window.activeFocusItem;
        if (!focused)
            return;
        if (within(focused, box)) {
            last = focused;
            return;
        }
        // Another popup over this one (its parent is the same overlay) keeps its focus.
        if (within(focused, box.parent))
            return;
        const forward = last === null || last.nextItemInFocusChain(true) === focused;
        enter(focused, forward);
    }

    property Connections focusWatch: Connections {
        target: trap.window
        ignoreUnknownSignals: true
        function onActiveFocusItemChanged() {
            trap.check();
        }
    }
    property Connections openWatch: Connections {
        target: trap.popup || null
        ignoreUnknownSignals: true
        function onAboutToShow() {
            const focused = trap.window ? trap.window.activeFocusItem : null;
            trap.returnTo = focused && !trap.within(focused, trap.box) ? focused : null;
        }
        function onClosed() {
            const back = trap.returnTo;
            trap.returnTo = null;
            if (back && back.visible && back.enabled)
                back.forceActiveFocus(Qt.PopupFocusReason);
        }
        function onOpened() {
            trap.last = null;
            if (trap.window && !trap.within(trap.window.activeFocusItem, trap.box))
                trap.popup.forceActiveFocus();
        }
    }
}
