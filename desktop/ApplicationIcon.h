#pragma once

class QIcon;

// The program's icon at every size it is drawn in; the 32-pixel image is the 16-colour icon.
QIcon applicationIcon();
