// Entry of the overlay page. The ghost and its wiring grow here; for now it only proves the link.
import { invoke, listen } from './ipc.js';

window.brumeauIpc = { invoke, listen };
