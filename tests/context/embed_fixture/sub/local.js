window.local = true;
