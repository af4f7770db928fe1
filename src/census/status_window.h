#pragma once
// The network manager's status window.
