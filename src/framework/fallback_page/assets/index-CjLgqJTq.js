// Stand-in page used only while the real front end is not part of the build.
const root = document.getElementById('root');
const heading = document.createElement('h1');
heading.textContent = 'Ambrel Codex';
const note = document.createElement('p');
note.textContent = '前端尚未构建：这是桌面外壳的测试页面。';
root.append(heading, note);
