// A file dropped where the page does not take it never navigates the window.
window.addEventListener('drop', function (event) { event.preventDefault(); });
