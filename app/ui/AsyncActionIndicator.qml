import QtQuick
import Korimbet.App

// The busy spinner a button shows in place of its icon while its action runs;
// drawn in the colour of the icon it replaces.
ProgressRing {
    width: 18
    height: 18
    strokeWidth: 2
    color: Theme.onSurface
}
