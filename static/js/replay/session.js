// The one open replay of the dashboard, shared by the replay's modules: the dialog's
// nodes (dom, built once), the replay state (S, movementPlaybackState; null while
// closed), the number of the newest request and the animation frame of the playback.
export const R = { dom: null, S: null, requestNumber: 0, rafId: 0 };
